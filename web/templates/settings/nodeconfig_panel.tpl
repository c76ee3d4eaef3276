{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="nodeconfig-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#INVENTORY_ERROR}}<div class="error-line" role="alert">Unable to discover host interfaces: {{INTERFACE_INVENTORY_ERROR}}. Saved values are still available to clear or correct.</div>{{/INVENTORY_ERROR}}
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/uplink" hx-post="/machine/uplink" hx-target="#nodeconfig-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="nc-uplink">VLAN uplink</label>
      <select id="nc-uplink" name="uplink">
        <option value=""{{#UPLINK_UNSET}} selected{{/UPLINK_UNSET}}>(unset)</option>
        {{#UPLINK_OPTION}}<option value="{{NAME}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/UPLINK_OPTION}}
      </select></div>
    <div class="form-row"><label for="nc-nat-uplink">NAT uplink</label>
      <select id="nc-nat-uplink" name="nat_uplink">
        <option value=""{{#NAT_UPLINK_UNSET}} selected{{/NAT_UPLINK_UNSET}}>(unset, use VLAN uplink)</option>
        {{#NAT_UPLINK_OPTION}}<option value="{{NAME}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/NAT_UPLINK_OPTION}}
      </select></div>
    <div class="form-row"><label for="nc-dns">DHCP DNS server</label>
      <input id="nc-dns" type="text" name="dhcp_dns_server" value="{{DNS_SERVER}}" autocomplete="off"></div>
  </div>
  <input type="hidden" name="jail_enabled" value="{{JAIL_ENABLED_MODE}}">
  <dl class="detail-grid"><dt>Default managed network egress</dt><dd>{{EGRESS}}</dd></dl>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>VLAN uplink</dt><dd>{{#UPLINK_SET}}<code>{{UPLINK}}</code>{{/UPLINK_SET}}{{#UPLINK_UNSET}}(unset){{/UPLINK_UNSET}}</dd>
  <dt>NAT uplink</dt><dd>{{#NAT_UPLINK_SET}}<code>{{NAT_UPLINK}}</code>{{/NAT_UPLINK_SET}}{{#NAT_UPLINK_UNSET}}(falls back to Uplink){{/NAT_UPLINK_UNSET}}</dd>
  <dt>Default managed network egress</dt><dd>{{EGRESS}}</dd>
  <dt>DHCP DNS server</dt><dd>{{#DNS_SERVER_SET}}<code>{{DNS_SERVER}}</code>{{/DNS_SERVER_SET}}{{#DNS_SERVER_UNSET}}(unset){{/DNS_SERVER_UNSET}}</dd>
</dl>{{/READONLY}}
