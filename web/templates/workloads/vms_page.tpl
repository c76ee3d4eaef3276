{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div class="error-line" id="vm-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
<div class="table-wrap">
<table class="workload-table">
<thead><tr>
  <th><a class="sort-link" href="/vms?sort=id&amp;dir={{ID_DIR}}">VM{{#ID_ASC}} <span aria-label="ascending">&#9650;</span>{{/ID_ASC}}{{#ID_DESC}} <span aria-label="descending">&#9660;</span>{{/ID_DESC}}</a></th>
  <th>Resources</th>
  <th><a class="sort-link" href="/vms?sort=node&amp;dir={{NODE_DIR}}">Placement{{#NODE_ASC}} <span aria-label="ascending">&#9650;</span>{{/NODE_ASC}}{{#NODE_DESC}} <span aria-label="descending">&#9660;</span>{{/NODE_DESC}}</a></th>
  <th><a class="sort-link" href="/vms?sort=state&amp;dir={{STATE_DIR}}">State{{#STATE_ASC}} <span aria-label="ascending">&#9650;</span>{{/STATE_ASC}}{{#STATE_DESC}} <span aria-label="descending">&#9660;</span>{{/STATE_DESC}}</a></th>
  <th>Network</th>
  <th><span class="visually-hidden">Actions</span></th>
</tr></thead>
<tbody id="vm-rows" hx-get="/vms/rows?sort={{SORT}}&amp;dir={{DIR}}" hx-trigger="every 3s" hx-swap="innerHTML">{{>VM_ROWS}}</tbody>
</table>
</div>
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
<script>
// The banner shows the text of the last failed poll or action. It is set as text, never as
// markup: the error may repeat names that users chose.
document.addEventListener("vmError", function (ev) {
  var banner = document.getElementById("vm-error");
  var text = (ev.detail && typeof ev.detail.value === "string") ? ev.detail.value : "";
  banner.textContent = text;
  banner.hidden = text === "";
});
</script>
</body>
</html>
