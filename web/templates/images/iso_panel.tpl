{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="iso-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ISO_FORM_ERROR}}</div>
<div class="success-banner" id="iso-success" role="status"{{#NO_SUCCESS}} hidden{{/NO_SUCCESS}}>{{ISO_FORM_SUCCESS}}</div>
<div class="table-wrap">
<table class="iso-table">
  <thead><tr><th>Name</th><th>Kind</th><th>Size</th><th>Virtual size</th><th>Default disk size</th><th>SHA-256</th><th>Comment</th><th>Present on</th><th><span class="sr-only">Actions</span></th></tr></thead>
  <tbody id="iso-rows">{{>ISO_ROWS}}</tbody>
</table>
</div>
