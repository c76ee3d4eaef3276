{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="peer-forwarding-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/peer-forwarding" hx-post="/machine/peer-forwarding" hx-target="#peer-forwarding-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="pf-port">Peer keeperd port</label>
      <input id="pf-port" type="number" name="peer_keeperd_port" min="1" max="65535" value="{{PEER_KEEPERD_PORT}}" placeholder="17700"></div>
    <div class="form-row"><label for="pf-tls">Peer TLS</label>
      <select id="pf-tls" name="peer_tls">
        <option value="default"{{#PEER_TLS_MODE_default}} selected{{/PEER_TLS_MODE_default}}>Default (follows this Comb's own TLS certificate)</option>
        <option value="enabled"{{#PEER_TLS_MODE_enabled}} selected{{/PEER_TLS_MODE_enabled}}>enabled</option>
        <option value="disabled"{{#PEER_TLS_MODE_disabled}} selected{{/PEER_TLS_MODE_disabled}}>disabled</option>
      </select></div>
    <div class="form-row"><label for="pf-map">Peer TLS hostname map</label>
      <input id="pf-map" type="text" name="peer_tls_hostname_map" value="{{PEER_TLS_HOSTNAME_MAP}}" placeholder="10.0.0.5=comb1.example,10.0.0.6=comb2.example" autocomplete="off">
      <div class="field-help">Comma-separated ip=hostname pairs.</div></div>
    <div class="form-row"><label for="pf-ca">Peer TLS CA</label>
      <input id="pf-ca" type="text" name="peer_tls_ca" value="{{PEER_TLS_CA}}" autocomplete="off"></div>
    <div class="form-row"><label for="pf-known">Known peer addresses</label>
      <input id="pf-known" type="text" name="known_peer_addresses" value="{{KNOWN_PEER_ADDRESSES}}" placeholder="10.0.0.6:17700,10.0.0.7:17700" autocomplete="off">
      <div class="field-help">A comma-separated host:port allowlist; applied at once.</div></div>
    <div class="form-row"><label for="pf-key">Peer API key {{#PEER_API_KEY_SET}}<span class="badge true">set</span>{{/PEER_API_KEY_SET}}{{#PEER_API_KEY_UNSET}}<span class="badge unknown">not set</span>{{/PEER_API_KEY_UNSET}}</label>
      <input id="pf-key" type="password" name="peer_api_key" value="" placeholder="new value - leave blank to keep current" autocomplete="new-password">
      <label class="check"><input type="checkbox" name="clear_peer_api_key" value="true"> Clear</label></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>Peer keeperd port</dt><dd>{{#PEER_KEEPERD_PORT_SET}}<code>{{PEER_KEEPERD_PORT}}</code>{{/PEER_KEEPERD_PORT_SET}}{{#PEER_KEEPERD_PORT_UNSET}}(uses this node's own rpc-addr port){{/PEER_KEEPERD_PORT_UNSET}}</dd>
  <dt>Peer TLS</dt><dd>{{#PEER_TLS_MODE_default}}default (follows this Comb's own TLS certificate, below){{/PEER_TLS_MODE_default}}{{#PEER_TLS_EXPLICIT}}{{PEER_TLS_STATUS}}{{/PEER_TLS_EXPLICIT}}</dd>
  <dt>Hostname map</dt><dd>{{#PEER_TLS_HOSTNAME_MAP_SET}}<code>{{PEER_TLS_HOSTNAME_MAP}}</code>{{/PEER_TLS_HOSTNAME_MAP_SET}}{{#PEER_TLS_HOSTNAME_MAP_UNSET}}(unset){{/PEER_TLS_HOSTNAME_MAP_UNSET}}</dd>
  <dt>Peer TLS CA</dt><dd>{{#PEER_TLS_CA_SET}}<code>{{PEER_TLS_CA}}</code>{{/PEER_TLS_CA_SET}}{{#PEER_TLS_CA_UNSET}}(trusts the system pool){{/PEER_TLS_CA_UNSET}}</dd>
  <dt>Peer API key</dt><dd>{{#PEER_API_KEY_SET}}<span class="badge true">set</span>{{/PEER_API_KEY_SET}}{{#PEER_API_KEY_UNSET}}<span class="badge unknown">not set</span>{{/PEER_API_KEY_UNSET}}</dd>
</dl>{{/READONLY}}
