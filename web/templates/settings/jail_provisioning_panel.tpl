{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="jail-provisioning-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/jail-provisioning" hx-post="/machine/jail-provisioning" hx-target="#jail-provisioning-panel" hx-swap="innerHTML" data-progress="Saving">
  <input type="hidden" name="uplink" value="{{UPLINK}}">
  <input type="hidden" name="nat_uplink" value="{{NAT_UPLINK}}">
  <input type="hidden" name="dhcp_dns_server" value="{{DNS_SERVER}}">
  <div class="form-row"><label for="jp-mode">Jail provisioning</label>
    <select id="jp-mode" name="jail_enabled">
      <option value="default"{{#JAIL_MODE_default}} selected{{/JAIL_MODE_default}}>Use startup flag</option>
      <option value="enabled"{{#JAIL_MODE_enabled}} selected{{/JAIL_MODE_enabled}}>Enabled</option>
      <option value="disabled"{{#JAIL_MODE_disabled}} selected{{/JAIL_MODE_disabled}}>Disabled</option>
    </select></div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid"><dt>Current mode</dt><dd>{{JAIL_ENABLED_STATUS}}</dd></dl>{{/READONLY}}
