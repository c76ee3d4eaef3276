{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="machine-vms-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
<div class="table-wrap"><table class="workload-table settings-table">
<thead><tr><th>ID</th><th>Name</th><th>Firewall</th><th><span class="visually-hidden">Actions</span></th></tr></thead>
<tbody id="machine-vm-rows">{{#VM}}<tr><td><code>{{ID}}</code></td><td>{{NAME}}</td>
<td>{{#PAUSED}}<span class="badge error">paused</span>{{/PAUSED}}{{#ENFORCED}}<span class="badge ready">enforced</span>{{/ENFORCED}}</td>
<td>{{#PAUSED}}<form class="inline-form" method="post" action="/machine/vms/{{ID_PATH}}/firewall" hx-post="/machine/vms/{{ID_PATH}}/firewall" hx-target="#machine-vms-panel" hx-swap="innerHTML"><input type="hidden" name="paused" value="false"><button class="btn btn-secondary" type="submit">Resume</button></form>{{/PAUSED}}{{#ENFORCED}}<form class="inline-form" method="post" action="/machine/vms/{{ID_PATH}}/firewall" hx-post="/machine/vms/{{ID_PATH}}/firewall" hx-target="#machine-vms-panel" hx-swap="innerHTML" hx-confirm="Pause firewall enforcement for {{NAME}}? All its traffic will be allowed until resumed."><input type="hidden" name="paused" value="true"><button class="btn btn-danger" type="submit">Pause</button></form>{{/ENFORCED}}</td></tr>{{/VM}}
{{#EMPTY_FAILED}}<tr><td colspan="4" class="empty-state">Unable to load VMs</td></tr>{{/EMPTY_FAILED}}
{{#EMPTY}}<tr><td colspan="4" class="empty-state">No VMs assigned to this node</td></tr>{{/EMPTY}}</tbody>
</table></div>
