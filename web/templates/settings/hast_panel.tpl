{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="hast-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/hast" hx-post="/machine/hast" hx-target="#hast-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-row"><label for="hast-mode">HAST replication</label>
    <select id="hast-mode" name="hast_enabled">
      <option value="default"{{#HAST_MODE_default}} selected{{/HAST_MODE_default}}>Use startup flag</option>
      <option value="enabled"{{#HAST_MODE_enabled}} selected{{/HAST_MODE_enabled}}>enabled</option>
      <option value="disabled"{{#HAST_MODE_disabled}} selected{{/HAST_MODE_disabled}}>disabled</option>
    </select></div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid"><dt>Current mode</dt><dd>{{HAST_ENABLED_STATUS}}</dd></dl>{{/READONLY}}
