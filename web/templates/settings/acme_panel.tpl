{{%AUTOESCAPE context="HTML"}}{{#ERROR}}<div class="error-line" role="alert">{{ERROR_TEXT}}</div>{{/ERROR}}
{{#OK}}<div class="success-banner" role="status">{{OK_TEXT}}</div>{{/OK}}
{{#ADMIN}}<p class="field-help">Save a certificate directory, an account key path and optionally a contact e-mail address first. The DNS-01 challenges use the Cloudflare zone and token of tunnel exposure. A blank directory URL means Let's Encrypt's production service; a staging endpoint serves for tests.</p>
<form class="settings-form" method="post" action="/machine/acme/config" hx-post="/machine/acme/config" hx-target="#acme-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="acme-dir">Certificate directory</label>
      <input id="acme-dir" type="text" name="acme_directory" value="{{ACME_DIRECTORY}}" autocomplete="off"></div>
    <div class="form-row"><label for="acme-key">Account key file</label>
      <input id="acme-key" type="text" name="acme_account_key_file" value="{{ACME_ACCOUNT_KEY_FILE}}" autocomplete="off"></div>
    <div class="form-row"><label for="acme-url">Directory URL</label>
      <input id="acme-url" type="text" name="acme_directory_url" value="{{ACME_DIRECTORY_URL}}" placeholder="(blank for Let's Encrypt production)" autocomplete="off"></div>
    <div class="form-row"><label for="acme-email">Contact e-mail</label>
      <input id="acme-email" type="text" name="acme_email" value="{{ACME_EMAIL}}" placeholder="(optional)" autocomplete="off"></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-secondary" type="submit">Save Let's Encrypt configuration</button></div>
</form>
<p class="field-help">Before issuance, keeperd's TLS paths must be saved as the ACME certificate directory joined with the name plus <code>.crt</code> and <code>.key</code>.</p>
<form class="settings-form" method="post" action="/machine/acme" hx-post="/machine/acme" hx-target="#acme-panel" hx-swap="innerHTML" data-progress="Issuing certificate">
  <div class="form-grid">
    <div class="form-row"><label for="acme-name">Name</label>
      <input id="acme-name" type="text" name="name" required placeholder="keeperd" autocomplete="off">
      <div class="field-help">Matches the file names of the TLS paths.</div></div>
    <div class="form-row"><label for="acme-hosts">Host names</label>
      <input id="acme-hosts" type="text" name="hostnames" required placeholder="comb1.example.org, api.example.org" autocomplete="off">
      <div class="field-help">Comma-separated.</div></div>
    <div class="form-row"><label class="check"><input type="checkbox" name="auto_renew" value="true"> Auto-renew</label>
      <div class="field-help">Issued again once it enters its last 30 days, with the same host names.</div></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Issue or renew keeperd certificate</button></div>
</form>{{/ADMIN}}
<div class="table-wrap"><table class="workload-table settings-table">
<thead><tr><th>Name</th><th>Service</th><th>Hostnames</th><th>Expires</th><th>Auto-renew</th></tr></thead>
<tbody>{{#CERT}}<tr><td>{{NAME}}</td><td>{{SERVICE}}</td><td>{{HOSTNAMES}}</td><td>{{EXPIRES_AT}} <span class="badge {{EXPIRY}}" title="{{EXPIRY_TIP}}">{{EXPIRY}}</span></td><td>{{#AUTO_RENEW}}<span class="badge true">on</span>{{/AUTO_RENEW}}{{#NO_AUTO_RENEW}}<span class="badge stopped">off</span>{{/NO_AUTO_RENEW}}</td></tr>{{/CERT}}
{{#EMPTY}}<tr><td colspan="5" class="empty-state">No local Let's Encrypt certificates recorded.</td></tr>{{/EMPTY}}</tbody>
</table></div>
