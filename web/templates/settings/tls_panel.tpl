{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="tls-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/tls" hx-post="/machine/tls" hx-target="#tls-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="tls-cert">Certificate</label>
      <input id="tls-cert" type="text" name="tls_cert" value="{{TLS_CERT}}" placeholder="/usr/local/etc/varnel/tls/keeperd.crt" autocomplete="off"></div>
    <div class="form-row"><label for="tls-key">Key</label>
      <input id="tls-key" type="text" name="tls_key" value="{{TLS_KEY}}" placeholder="/usr/local/etc/varnel/tls/keeperd.key" autocomplete="off"></div>
    <div class="form-row"><label for="tls-pam">PAM service</label>
      <input id="tls-pam" type="text" name="pam_service" value="{{PAM_SERVICE}}" autocomplete="off">
      <div class="field-help">Password login needs the certificate and key above: a password never crosses plaintext.</div></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>Certificate</dt><dd>{{#TLS_CERT_SET}}<code>{{TLS_CERT}}</code>{{/TLS_CERT_SET}}{{#TLS_CERT_UNSET}}(unset - serving plaintext){{/TLS_CERT_UNSET}}</dd>
  <dt>Key</dt><dd>{{#TLS_KEY_SET}}<code>{{TLS_KEY}}</code>{{/TLS_KEY_SET}}{{#TLS_KEY_UNSET}}(unset){{/TLS_KEY_UNSET}}</dd>
  <dt>PAM service</dt><dd>{{#PAM_SERVICE_SET}}<code>{{PAM_SERVICE}}</code>{{/PAM_SERVICE_SET}}{{#PAM_SERVICE_UNSET}}(unset - login disabled){{/PAM_SERVICE_UNSET}}</dd>
</dl>{{/READONLY}}
