{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="keeperd-bind-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#SUCCESS}}<div class="success-banner" role="status">{{SUCCESS_TEXT}}</div>{{/SUCCESS}}
<div class="table-wrap"><table class="workload-table settings-table">
<thead><tr><th>Service</th><th>Endpoint</th></tr></thead>
<tbody>
<tr><td>varnel_keeperd (gRPC)</td><td>{{#ADMIN}}<form class="settings-form" method="post" action="/machine/keeperd-bind" hx-post="/machine/keeperd-bind" hx-target="#keeperd-bind-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="host-port"><input type="text" name="rpc_host" value="{{RPC_HOST}}" list="keeperd-bind-addresses" required aria-label="keeperd bind host" autocomplete="off"><span class="fixed-port">:17700</span></div>
  <datalist id="keeperd-bind-addresses">{{#HOST_OPTION}}<option value="{{VALUE}}"></option>{{/HOST_OPTION}}</datalist>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save endpoint</button></div>
</form>{{/ADMIN}}{{#READONLY}}<code>{{RPC_ADDR}}</code>{{/READONLY}}</td></tr>
<tr><td>varnel_frontend (HTTPS/HTTP)</td><td>{{#FRONTEND_HTTP_ADDR_SET}}<code>{{FRONTEND_HTTP_ADDR}}</code>{{/FRONTEND_HTTP_ADDR_SET}}{{#FRONTEND_HTTP_ADDR_UNSET}}<span class="muted">(unknown)</span>{{/FRONTEND_HTTP_ADDR_UNSET}}</td></tr>
<tr><td>varnel_ferryd (HTTPS/HTTP)</td><td>{{#FERRYD_HTTP_ADDR_SET}}<code>{{FERRYD_HTTP_ADDR}}</code>{{/FERRYD_HTTP_ADDR_SET}}{{#FERRYD_HTTP_ADDR_UNSET}}<span class="muted">(unknown)</span>{{/FERRYD_HTTP_ADDR_UNSET}}</td></tr>
<tr><td>varnel_tallyd (Raft)</td><td>{{#RAFT_BIND_SET}}<code>{{RAFT_BIND}}</code>{{/RAFT_BIND_SET}}{{#RAFT_BIND_UNSET}}<span class="muted">(unknown)</span>{{/RAFT_BIND_UNSET}}</td></tr>
</tbody></table></div>
<p class="field-help">The front end and ferryd have their own endpoint fields further down. tallyd's address stays read-only here: changing Raft topology needs a membership workflow.</p>
