{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-workloads" aria-labelledby="machine-workloads-title">
<h2 id="machine-workloads-title">Storage and provisioning</h2>
<div class="panel"><h3>Resource scope paths <span class="hint" tabindex="0" role="note" aria-label="Where keeperd keeps its datasets, images and jails. Each path can be set once here." title="Where keeperd keeps its datasets, images and jails. Each path can be set once here.">?</span></h3>
  <div id="resource-scope-panel">{{>RESOURCE_SCOPE_PANEL}}</div></div>
<div class="panel"><h3>Bhyve / VM provisioning <span class="hint" tabindex="0" role="note" aria-label="The boot ROM and bridge VMs use, their default disk size, and how often the reconciler runs." title="The boot ROM and bridge VMs use, their default disk size, and how often the reconciler runs.">?</span></h3>
  <div id="bhyve-config-panel">{{>BHYVE_CONFIG_PANEL}}</div></div>
<div class="panel"><h3>Jail provisioning <span class="hint" tabindex="0" role="note" aria-label="Whether this Comb provisions jails, or follows keeperd's startup flag." title="Whether this Comb provisions jails, or follows keeperd's startup flag.">?</span></h3>
  <div id="jail-provisioning-panel">{{>JAIL_PROVISIONING_PANEL}}</div></div>
<div class="panel"><h3>HAST-backed disk replication <span class="hint" tabindex="0" role="note" aria-label="Whether this Comb keeps HAST replicas of guest disks, or follows keeperd's startup flag." title="Whether this Comb keeps HAST replicas of guest disks, or follows keeperd's startup flag.">?</span></h3>
  <div id="hast-panel">{{>HAST_PANEL}}</div></div>
<div class="panel"><h3>Dataset quota <span class="hint" tabindex="0" role="note" aria-label="Sets a ZFS quota on a dataset under this node's own storage scope, never on the base dataset." title="Sets a ZFS quota on a dataset under this node's own storage scope, never on the base dataset.">?</span></h3>
  <div id="quota-panel">{{>QUOTA_PANEL}}</div></div>
</section>
