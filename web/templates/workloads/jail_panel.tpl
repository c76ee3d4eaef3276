{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="jail-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
<div class="table-wrap">
<table class="workload-table">
<thead><tr><th>Jail</th><th>Placement</th><th>Network and address</th><th>State</th><th><span class="visually-hidden">Actions</span></th></tr></thead>
<tbody id="jail-rows">{{>JAIL_ROWS}}</tbody>
</table>
</div>
