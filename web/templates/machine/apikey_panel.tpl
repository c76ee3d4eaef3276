{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="apikey-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{APIKEY_FORM_ERROR}}</div>
{{#CREATED}}<div class="success-banner apikey-created" id="apikey-created" role="status">
  <p>Key <strong>{{APIKEY_RAW_NAME}}</strong> was created. Copy it now: it will not be shown again.</p>
  <code class="apikey-raw">{{APIKEY_RAW_VALUE}}</code>
</div>{{/CREATED}}
<div class="table-wrap">
<table class="apikey-table">
  <thead><tr><th>ID</th><th>Name</th><th>Role</th><th>Created</th><th><span class="sr-only">Actions</span></th></tr></thead>
  <tbody id="apikey-rows">
  {{#KEY}}<tr>
    <td class="mono">{{ID}}</td>
    <td>{{NAME}}</td>
    <td><span class="badge">{{ROLE}}</span></td>
    <td class="nowrap">{{CREATED}}</td>
    <td><button class="btn btn-danger" type="button" hx-delete="/apikeys/{{ID_PATH}}" hx-target="#apikey-panel" hx-swap="innerHTML"
      hx-confirm="Revoke the key {{NAME}}? Revoking cannot be undone.">Revoke</button></td>
  </tr>{{/KEY}}
  {{#KEYS_UNREADABLE}}<tr><td colspan="5" class="empty-state">Unable to load keys</td></tr>{{/KEYS_UNREADABLE}}
  {{#NO_KEYS}}<tr><td colspan="5" class="empty-state">No API keys - the cluster is fully unauthenticated</td></tr>{{/NO_KEYS}}
  </tbody>
</table>
</div>
