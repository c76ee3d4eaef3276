{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="frontend-config-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/frontend-config" hx-post="/machine/frontend-config" hx-target="#frontend-config-panel" hx-swap="innerHTML" data-progress="Saving and restarting the front end">
  <div class="form-grid">
    <div class="form-row"><label for="fc-manager">keeperd host</label>
      <div class="host-port"><input id="fc-manager" type="text" name="manager_host" value="{{MANAGER_HOST}}" placeholder="127.0.0.1" autocomplete="off"><span class="fixed-port">:17700</span></div></div>
    <div class="form-row"><label for="fc-http">Listen host</label>
      <div class="host-port"><input id="fc-http" type="text" name="http_host" value="{{HTTP_HOST}}" list="frontend-bind-addresses" autocomplete="off"><span class="fixed-port">:8080</span></div>
      <datalist id="frontend-bind-addresses">{{#HOST_OPTION}}<option value="{{VALUE}}"></option>{{/HOST_OPTION}}</datalist></div>
    <div class="form-row"><label class="check"><input type="checkbox" name="manager_tls" value="true"{{#MANAGER_TLS}} checked{{/MANAGER_TLS}}> Manager TLS</label>
      <input type="hidden" name="manager_tls" value="false"></div>
    <div class="form-row"><label for="fc-ca">Manager TLS CA</label>
      <input id="fc-ca" type="text" name="manager_tls_ca" value="{{MANAGER_TLS_CA}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-sn">Manager TLS server name</label>
      <input id="fc-sn" type="text" name="manager_tls_server_name" value="{{MANAGER_TLS_SERVER_NAME}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-cert">TLS certificate</label>
      <input id="fc-cert" type="text" name="tls_cert" value="{{TLS_CERT}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-key">TLS key</label>
      <input id="fc-key" type="text" name="tls_key" value="{{TLS_KEY}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-peer-tls">Peer TLS</label>
      <select id="fc-peer-tls" name="peer_tls">
        <option value="default"{{#PEER_TLS_MODE_default}} selected{{/PEER_TLS_MODE_default}}>Default (follows Manager TLS, above)</option>
        <option value="enabled"{{#PEER_TLS_MODE_enabled}} selected{{/PEER_TLS_MODE_enabled}}>enabled</option>
        <option value="disabled"{{#PEER_TLS_MODE_disabled}} selected{{/PEER_TLS_MODE_disabled}}>disabled</option>
      </select></div>
    <div class="form-row"><label for="fc-peer-ca">Peer TLS CA</label>
      <input id="fc-peer-ca" type="text" name="peer_tls_ca" value="{{PEER_TLS_CA}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-suffix">Peer hostname suffix</label>
      <input id="fc-suffix" type="text" name="peer_hostname_suffix" value="{{PEER_HOSTNAME_SUFFIX}}" autocomplete="off"></div>
    <div class="form-row"><label for="fc-peer-port">Peer manager port</label>
      <input id="fc-peer-port" type="text" name="peer_manager_port" value="{{PEER_MANAGER_PORT}}" placeholder="17700" autocomplete="off"></div>
    <div class="form-row"><label for="fc-api-key">Manager API key {{#KEY_SET}}<span class="badge true">set</span>{{/KEY_SET}}{{#KEY_UNSET}}<span class="badge unknown">not set</span>{{/KEY_UNSET}}</label>
      <input id="fc-api-key" type="password" name="manager_api_key" value="" placeholder="new value - leave blank to keep current" autocomplete="new-password">
      <label class="check"><input type="checkbox" name="clear_manager_api_key" value="true"> Clear</label></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save (restarts frontend)</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>keeperd address</dt><dd><code>{{MANAGER_ADDR}}</code></dd>
  <dt>HTTP address</dt><dd><code>{{HTTP_ADDR}}</code></dd>
  <dt>Manager API key</dt><dd>{{#KEY_SET}}<span class="badge true">set</span>{{/KEY_SET}}{{#KEY_UNSET}}<span class="badge unknown">not set</span>{{/KEY_UNSET}}</dd>
</dl>{{/READONLY}}
