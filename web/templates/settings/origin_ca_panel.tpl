{{%AUTOESCAPE context="HTML"}}{{#ERROR}}<div class="error-line" role="alert">{{ERROR_TEXT}}</div>{{/ERROR}}
{{#OK}}<div class="success-banner" role="status">{{OK_TEXT}}</div>{{/OK}}
{{#ADMIN}}<p class="field-help">Save the token file path and the certificate directory first. The token needs Cloudflare's "Zone / SSL and Certificates / Edit" permission for the zone; the token itself is never shown or stored here.</p>
<form class="settings-form" method="post" action="/machine/origin-ca/config" hx-post="/machine/origin-ca/config" hx-target="#origin-ca-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="oca-token">Origin CA token file</label>
      <input id="oca-token" type="text" name="origin_ca_token_file" value="{{ORIGIN_CA_TOKEN_FILE}}" autocomplete="off"></div>
    <div class="form-row"><label for="oca-dir">Certificate directory</label>
      <input id="oca-dir" type="text" name="origin_ca_directory" value="{{ORIGIN_CA_DIRECTORY}}" autocomplete="off"></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-secondary" type="submit">Save Origin CA configuration</button></div>
</form>
<p class="field-help">Before issuance, keeperd's TLS paths must be saved as the Origin CA certificate directory joined with the name plus <code>.crt</code> and <code>.key</code>.</p>
<form class="settings-form" method="post" action="/machine/origin-ca" hx-post="/machine/origin-ca" hx-target="#origin-ca-panel" hx-swap="innerHTML" data-progress="Issuing certificate">
  <div class="form-grid">
    <div class="form-row"><label for="oca-name">Name</label>
      <input id="oca-name" type="text" name="name" required placeholder="keeperd" autocomplete="off">
      <div class="field-help">Matches the file names of the TLS paths.</div></div>
    <div class="form-row"><label for="oca-hosts">Host names</label>
      <input id="oca-hosts" type="text" name="hostnames" required placeholder="comb1.example.org, api.example.org" autocomplete="off">
      <div class="field-help">Comma-separated.</div></div>
    <div class="form-row"><label for="oca-validity">Validity</label>
      <select id="oca-validity" name="validity_days">
        <option value="365">1 year</option><option value="730">2 years</option><option value="1095">3 years</option><option value="5475">15 years</option>
      </select></div>
    <div class="form-row"><label class="check"><input type="checkbox" name="auto_renew" value="true"> Auto-renew</label>
      <div class="field-help">Issued again once it enters its last 30 days, with the same host names and validity.</div></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Issue or renew keeperd certificate</button></div>
</form>{{/ADMIN}}
<div class="table-wrap"><table class="workload-table settings-table">
<thead><tr><th>Name</th><th>Service</th><th>Hostnames</th><th>Expires</th><th>Auto-renew</th></tr></thead>
<tbody>{{#CERT}}<tr><td>{{NAME}}</td><td>{{SERVICE}}</td><td>{{HOSTNAMES}}</td><td>{{EXPIRES_AT}} <span class="badge {{EXPIRY}}" title="{{EXPIRY_TIP}}">{{EXPIRY}}</span></td><td>{{#AUTO_RENEW}}<span class="badge true">on</span>{{/AUTO_RENEW}}{{#NO_AUTO_RENEW}}<span class="badge stopped">off</span>{{/NO_AUTO_RENEW}}</td></tr>{{/CERT}}
{{#EMPTY}}<tr><td colspan="5" class="empty-state">No local Origin CA certificates recorded.</td></tr>{{/EMPTY}}</tbody>
</table></div>
