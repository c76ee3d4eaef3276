{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{#NO_NODES}}<div class="notice"><h3>No known nodes</h3><p class="muted">This Comb's keeperd listed no Comb, so there are no assumption results to show.</p></div>{{/NO_NODES}}
{{#NODE}}<details class="panel assumption-node" data-node-id="{{NODE_ID}}">
  <summary class="assumption-summary"><span class="assumption-node-id">{{NODE_ID}}</span>{{#ALL_GREEN}}<span class="badge true">All green</span>{{/ALL_GREEN}}{{#NEEDS_ATTENTION}}<span class="badge false">Needs attention</span>{{/NEEDS_ATTENTION}}</summary>
  {{#HAS_NODE_ERROR}}<div class="error-line" role="alert">{{NODE_ERROR}}</div>{{/HAS_NODE_ERROR}}
  {{#READ}}
  {{#STORAGE_DEGRADED}}<div class="error-line" role="alert">Storage warning: {{STORAGE_DETAIL}}</div>{{/STORAGE_DEGRADED}}
  <div class="table-wrap"><table class="assumption-table">
    <thead><tr><th>Check</th><th>Subject</th><th>Depends on</th><th>Status</th><th>Reason</th><th>Detail</th><th>Last observed</th></tr></thead>
    <tbody>
    {{#RESULT}}<tr><td>{{KIND}}</td><td>{{SUBJECT}}</td><td>{{DEPENDS_ON}}</td><td><span class="badge {{STATUS}}">{{STATUS}}</span></td><td><code>{{REASON}}</code></td><td>{{DETAIL}}</td><td class="nowrap">{{LAST_OBSERVED}}</td></tr>
    {{/RESULT}}{{#NO_RESULTS}}<tr><td colspan="7" class="empty-state">No assumption checks recorded yet on this node</td></tr>{{/NO_RESULTS}}
    </tbody>
  </table></div>
  {{#HAS_STALE}}<details class="assumption-stale">
    <summary>{{STALE_COUNT}} superseded/stale result(s) - keyed on something (an interface, a peer) no longer actively checked, kept for history</summary>
    {{#CAN_PURGE}}<form class="form-actions" hx-post="/assumptions/purge-stale" hx-confirm="{{CONFIRM}}" hx-target="#main-content" hx-select="#main-content" hx-swap="outerHTML"><input type="hidden" name="node_id" value="{{NODE_ID}}"><button type="submit" class="btn btn-danger">Clear stale results</button></form>{{/CAN_PURGE}}
    <div class="table-wrap"><table class="assumption-table">
      <thead><tr><th>Check</th><th>Subject</th><th>Depends on</th><th>Status</th><th>Reason</th><th>Detail</th><th>Last observed</th></tr></thead>
      <tbody>
      {{#STALE_RESULT}}<tr><td>{{KIND}}</td><td>{{SUBJECT}}</td><td>{{DEPENDS_ON}}</td><td><span class="badge {{STATUS}}">{{STATUS}}</span> <span class="badge stale">stale</span></td><td><code>{{REASON}}</code></td><td>{{DETAIL}}</td><td class="nowrap">{{LAST_OBSERVED}}</td></tr>
      {{/STALE_RESULT}}
      </tbody>
    </table></div>
  </details>{{/HAS_STALE}}
  {{/READ}}
</details>
{{/NODE}}
</main>
{{>FOOTER}}
</body>
</html>
