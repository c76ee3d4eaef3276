{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel" id="maintenance-before">
  <h3>Before wave 1</h3>
  <ul class="maintenance-rules">
    <li>The planner evaluates each Comb on its own with the node-failure simulator; it is not a restart scheduler and starts nothing.</li>
    <li>Take one Comb per wave, and wait for that Comb to rejoin with fresh healthy evidence before starting the next wave.</li>
    <li>A quorum-preserved result does not prove that failover works or that HAST replicas are current.</li>
    <li>Replica freshness is shown on each VM or jail page.</li>
  </ul>
</section>
{{#WAVE}}<section class="panel maintenance-wave" id="wave-{{WAVE}}" data-node-id="{{NODE_ID}}" data-verdict="{{VERDICT}}">
  <div class="simulate-head"><h3>Wave {{WAVE}} &middot; {{NODE_ID}}</h3><span class="badge {{VERDICT}}">{{VERDICT}}</span></div>
  <p>{{EXPLANATION}}</p>
  {{#VOTERS}}<dl class="detail-grid">
    <dt>Raft voters</dt><dd>{{TOTAL}}</dd>
    <dt>Majority required</dt><dd>{{QUORUM_SIZE}}</dd>
    <dt>Confirmed reachable after outage</dt><dd>{{REACHABLE}}</dd>
    <dt>Reachability unknown</dt><dd>{{UNKNOWN}}</dd>
  </dl>{{/VOTERS}}
  <p class="muted">Owned workloads: {{OWNED_COUNT}} ({{UNPROTECTED}} without configured replica, {{REPLICATED}} with configured replica; configured replicas are not assumed fresh).</p>
  {{#AFFECTED}}<details class="maintenance-affected">
    <summary>Review affected workloads</summary>
    <ul>
    {{#CELL}}<li>{{#LINKED}}<a href="{{HREF}}">{{LABEL}}</a>{{/LINKED}}{{#PLAIN}}{{LABEL}}{{/PLAIN}} <span class="badge {{BADGE_CLASS}}">{{BADGE_TEXT}}</span> <span class="muted">{{EXPLANATION}}</span></li>
    {{/CELL}}</ul>
  </details>{{/AFFECTED}}
  <p><a href="{{PREVIEW_HREF}}">Open full failure preview</a></p>
</section>
{{/WAVE}}{{#NO_WAVES}}<section class="panel"><p class="empty-state">No Comb candidates were returned by the current topology view.</p></section>{{/NO_WAVES}}
</main>
{{>FOOTER}}
</body>
</html>
