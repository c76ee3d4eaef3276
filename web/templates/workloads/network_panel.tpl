{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="network-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
<div class="table-wrap">
<table class="workload-table">
<thead><tr><th>ID</th><th>Name</th><th>VLAN</th><th>Subnet</th><th>Bridge</th><th>Gateway</th><th>Bridge health by Comb</th><th><span class="visually-hidden">Actions</span></th></tr></thead>
<tbody id="network-rows">{{>NETWORK_ROWS}}</tbody>
</table>
</div>
