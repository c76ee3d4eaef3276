{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="node-services-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#SUCCESS}}<div class="success-banner" role="status">{{SUCCESS_TEXT}}</div>{{/SUCCESS}}
<div class="table-wrap"><table class="workload-table settings-table">
<thead><tr><th>Service</th><th>Status</th><th>Boot enabled</th><th>Detail</th><th><span class="visually-hidden">Actions</span></th></tr></thead>
<tbody>{{#SERVICE}}<tr><td><code>{{NAME}}</code></td>
<td>{{#RUNNING}}<span class="badge ready">running</span>{{/RUNNING}}{{#STOPPED}}<span class="badge critical">stopped</span>{{/STOPPED}}{{#UNKNOWN}}<span class="badge unknown">unknown</span>{{/UNKNOWN}}</td>
<td>{{#ENABLED}}<span class="badge ready">enabled</span>{{/ENABLED}}{{#DISABLED}}<span class="badge stopped">disabled</span>{{/DISABLED}}</td>
<td>{{DETAIL}}</td>
<td>{{#RESTART}}<form class="inline-form" method="post" action="/machine/services/{{NAME_PATH}}/restart" hx-post="/machine/services/{{NAME_PATH}}/restart" hx-target="#node-services-panel" hx-swap="innerHTML" hx-confirm="Restart {{NAME}} on this Comb?"><button class="btn btn-secondary" type="submit">Restart</button></form>{{/RESTART}}
{{#FORCED}}<form class="restart-override" method="post" action="/machine/services/{{NAME_PATH}}/restart" hx-post="/machine/services/{{NAME_PATH}}/restart" hx-target="#node-services-panel" hx-swap="innerHTML" hx-confirm="Restart {{NAME}} on this Comb, overriding the restart guardrail?">
  <p class="field-help">Blocked by the restart guardrail: {{GUARDRAIL_DETAIL}} This will remain blocked until the other node confirms itself healthy, or you override it here.</p>
  <label class="check"><input type="checkbox" name="force" value="1" required> I understand this bypasses a safety check</label>
  <button class="btn btn-danger" type="submit">Restart anyway</button>
</form>{{/FORCED}}</td></tr>{{/SERVICE}}
{{#EMPTY_FAILED}}<tr><td colspan="5" class="empty-state">Unable to load service status</td></tr>{{/EMPTY_FAILED}}
{{#EMPTY}}<tr><td colspan="5" class="empty-state">No Varnel services reported</td></tr>{{/EMPTY}}</tbody>
</table></div>
