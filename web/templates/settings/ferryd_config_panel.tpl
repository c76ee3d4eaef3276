{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="ferryd-config-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/ferryd-config" hx-post="/machine/ferryd-config" hx-target="#ferryd-config-panel" hx-swap="innerHTML" data-progress="Saving and restarting ferryd">
  <div class="form-grid">
    <div class="form-row"><label for="fy-manager">keeperd host</label>
      <div class="host-port"><input id="fy-manager" type="text" name="manager_host" value="{{MANAGER_HOST}}" placeholder="127.0.0.1" autocomplete="off"><span class="fixed-port">:17700</span></div></div>
    <div class="form-row"><label for="fy-http">Listen host</label>
      <div class="host-port"><input id="fy-http" type="text" name="http_host" value="{{HTTP_HOST}}" list="ferryd-bind-addresses" autocomplete="off"><span class="fixed-port">:8081</span></div>
      <datalist id="ferryd-bind-addresses">{{#HOST_OPTION}}<option value="{{VALUE}}"></option>{{/HOST_OPTION}}</datalist></div>
    <div class="form-row"><label class="check"><input type="checkbox" name="manager_tls" value="true"{{#MANAGER_TLS}} checked{{/MANAGER_TLS}}> Manager TLS</label>
      <input type="hidden" name="manager_tls" value="false"></div>
    <div class="form-row"><label for="fy-ca">Manager TLS CA</label>
      <input id="fy-ca" type="text" name="manager_tls_ca" value="{{MANAGER_TLS_CA}}" autocomplete="off"></div>
    <div class="form-row"><label for="fy-sn">Manager TLS server name</label>
      <input id="fy-sn" type="text" name="manager_tls_server_name" value="{{MANAGER_TLS_SERVER_NAME}}" autocomplete="off"></div>
    <div class="form-row"><label for="fy-cert">TLS certificate</label>
      <input id="fy-cert" type="text" name="tls_cert" value="{{TLS_CERT}}" autocomplete="off"></div>
    <div class="form-row"><label for="fy-key">TLS key</label>
      <input id="fy-key" type="text" name="tls_key" value="{{TLS_KEY}}" autocomplete="off"></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save (restarts ferryd)</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>keeperd address</dt><dd><code>{{MANAGER_ADDR}}</code></dd>
  <dt>HTTP address</dt><dd><code>{{HTTP_ADDR}}</code></dd>
</dl>{{/READONLY}}
