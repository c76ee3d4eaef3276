{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="bhyve-config-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/bhyve" hx-post="/machine/bhyve" hx-target="#bhyve-config-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="bh-bootrom">Boot ROM</label>
      <input id="bh-bootrom" type="text" name="bhyve_bootrom" value="{{BHYVE_BOOTROM}}" autocomplete="off"></div>
    <div class="form-row"><label for="bh-bridge">Bridge</label>
      <input id="bh-bridge" type="text" name="bhyve_bridge" value="{{BHYVE_BRIDGE}}" placeholder="bridge0" autocomplete="off"></div>
    <div class="form-row"><label for="bh-disk">Default disk size (MB)</label>
      <input id="bh-disk" type="number" name="disk_size_mb" min="0" step="1" value="{{DISK_SIZE_MB}}" placeholder="0 = default"></div>
    <div class="form-row"><label for="bh-reconcile">Reconcile interval</label>
      <input id="bh-reconcile" type="text" name="reconcile_interval" value="{{RECONCILE_INTERVAL}}" placeholder="30s" autocomplete="off"></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>Boot ROM</dt><dd>{{#BHYVE_BOOTROM_SET}}<code>{{BHYVE_BOOTROM}}</code>{{/BHYVE_BOOTROM_SET}}{{#BHYVE_BOOTROM_UNSET}}(unset - bhyve provisioning disabled){{/BHYVE_BOOTROM_UNSET}}</dd>
  <dt>Bridge</dt><dd>{{#BHYVE_BRIDGE_SET}}<code>{{BHYVE_BRIDGE}}</code>{{/BHYVE_BRIDGE_SET}}{{#BHYVE_BRIDGE_UNSET}}(unset - VM networking disabled){{/BHYVE_BRIDGE_UNSET}}</dd>
  <dt>Default disk size</dt><dd>{{#DISK_SIZE_MB_SET}}{{DISK_SIZE_MB}} MB{{/DISK_SIZE_MB_SET}}{{#DISK_SIZE_MB_UNSET}}(uses reconciler default){{/DISK_SIZE_MB_UNSET}}</dd>
  <dt>Reconcile interval</dt><dd>{{#RECONCILE_INTERVAL_SET}}<code>{{RECONCILE_INTERVAL}}</code>{{/RECONCILE_INTERVAL_SET}}{{#RECONCILE_INTERVAL_UNSET}}(uses startup flag){{/RECONCILE_INTERVAL_UNSET}}</dd>
</dl>{{/READONLY}}
