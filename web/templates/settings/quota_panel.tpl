{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="quota-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#SUCCESS}}<div class="success-banner" role="status">{{SUCCESS_TEXT}}</div>{{/SUCCESS}}
<form class="settings-form" method="post" action="/machine/quota" hx-post="/machine/quota" hx-target="#quota-panel" hx-swap="innerHTML" data-progress="Setting quota">
  <div class="form-grid">
    <div class="form-row"><label for="q-dataset">Dataset</label>
      <input id="q-dataset" type="text" name="dataset_name" required placeholder="vm-1" autocomplete="off">
      <div class="field-help">The VM's or jail's own dataset relative to this Comb's ZFS base, not a full pool path.</div></div>
    <div class="form-row"><label for="q-quota">Quota</label>
      <input id="q-quota" type="text" name="quota" required placeholder="10G, or none to clear" autocomplete="off">
      <div class="field-help">A ZFS quota value such as 10G or 500M, or the word none to remove a quota.</div></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Set quota</button></div>
</form>
