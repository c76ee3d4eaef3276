{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div class="simulate-forms">
<section class="panel" id="simulate-node-form">
  <h3>Comb failure</h3>
  <form method="get" action="/simulate" class="simulate-form">
    <label for="simulate-node">Comb</label>
    {{#NODE_SELECT}}<select id="simulate-node" name="node_id" required><option value="">Choose a node</option>{{#NODE_OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{VALUE}}</option>{{/NODE_OPTION}}</select>{{/NODE_SELECT}}
    {{#NODE_TEXT}}<input id="simulate-node" type="text" name="node_id" required placeholder="Comb id" value="{{NODE_ID}}">{{/NODE_TEXT}}
    <button type="submit" class="btn btn-primary">Simulate failure</button>
  </form>
</section>
<section class="panel" id="simulate-network-form">
  <h3>Managed network failure</h3>
  <form method="get" action="/simulate" class="simulate-form">
    <label for="simulate-network">Network</label>
    {{#NETWORK_SELECT}}<select id="simulate-network" name="network_id" required><option value="">Choose a network</option>{{#NETWORK_OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/NETWORK_OPTION}}</select>{{/NETWORK_SELECT}}
    {{#NETWORK_TEXT}}<input id="simulate-network" type="text" name="network_id" required placeholder="Network id" value="{{NETWORK_ID}}">{{/NETWORK_TEXT}}
    <button type="submit" class="btn btn-primary">Simulate failure</button>
  </form>
</section>
</div>
{{#HAS_ERROR}}<div class="error-line" role="alert" id="simulate-error">{{ERROR}}</div>{{/HAS_ERROR}}
{{#NODE_RESULT}}<p class="faint simulate-note">This report is built from separate reads and live checks taken one after another, not from one atomic snapshot.</p>
<section class="panel" id="simulate-quorum" data-verdict="{{VERDICT}}">
  <div class="simulate-head"><h3>Raft quorum impact</h3><span class="badge {{BADGE_CLASS}}">{{BADGE_TEXT}}</span></div>
  <dl class="detail-grid">
    <dt>Voting member</dt><dd>{{VOTER}}</dd>
    <dt>Remaining voters</dt><dd>{{REMAINING}} of {{TOTAL}} <span class="muted">(quorum size {{QUORUM_SIZE}})</span></dd>
    <dt>Confirmed reachable</dt><dd>{{REACHABLE}}</dd>
    <dt>Reachability unverified</dt><dd>{{UNKNOWN}}</dd>
  </dl>
  <p class="simulate-verdict-note">{{NOTE}}</p>
</section>
<section class="panel" id="simulate-owned">
  <h3>Cells owned by {{TARGET}}</h3>
  <div class="table-wrap"><table class="simulate-table">
    <thead><tr><th>ID</th><th>Name</th><th>Kind</th><th>Replica node</th><th>Verdict</th><th>Explanation</th></tr></thead>
    <tbody>
    {{#OWNED}}<tr data-cell-id="{{ID}}">
      <td><code>{{ID}}</code></td><td>{{NAME}}</td><td>{{KIND}}</td><td>{{REPLICA}}</td>
      <td><span class="badge {{BADGE_CLASS}}" data-verdict="{{VERDICT}}">{{BADGE_TEXT}}</span>{{#SYNC_OBSERVED}}<div class="faint">observed on {{NODE}}: role {{ROLE}}, status {{STATUS}}, replication {{REPLICATION}}</div>{{/SYNC_OBSERVED}}{{#SYNC_UNREADABLE}}<div class="faint">not readable - {{SYNC_DETAIL}}</div>{{/SYNC_UNREADABLE}}</td>
      <td>{{EXPLANATION}}</td>
    </tr>
    {{/OWNED}}{{#NO_OWNED}}<tr><td colspan="6" class="empty-state">No Cells owned by this node</td></tr>{{/NO_OWNED}}
    </tbody>
  </table></div>
</section>
<section class="panel" id="simulate-backed">
  <h3>Cells replica-backed by {{TARGET}}</h3>
  <div class="table-wrap"><table class="simulate-table">
    <thead><tr><th>ID</th><th>Name</th><th>Kind</th><th>Owner node</th><th>Explanation</th></tr></thead>
    <tbody>
    {{#BACKED}}<tr><td><code>{{ID}}</code></td><td>{{NAME}}</td><td>{{KIND}}</td><td>{{OWNER}}</td><td>{{EXPLANATION}}</td></tr>
    {{/BACKED}}{{#NO_BACKED}}<tr><td colspan="5" class="empty-state">No Cells replica-backed by this node</td></tr>{{/NO_BACKED}}
    </tbody>
  </table></div>
</section>
<section class="panel" id="simulate-images">
  <h3>Image availability after Comb loss</h3>
  <div class="table-wrap"><table class="simulate-table">
    <thead><tr><th>Cell</th><th>Image</th><th>Role</th><th>Verdict</th><th>Explanation</th></tr></thead>
    <tbody>
    {{#IMAGE}}<tr><td>{{CELL}}</td><td><code>{{IMAGE_NAME}}</code></td><td>{{ROLE}}</td>
      <td><span class="badge {{BADGE_CLASS}}" data-verdict="{{VERDICT}}">{{BADGE_TEXT}}</span></td>
      <td>{{EXPLANATION}}{{#HAS_SOURCES}}<div class="faint">reported by {{SOURCES}}</div>{{/HAS_SOURCES}}{{#HAS_UNKNOWNS}}<div class="faint">not observed on {{UNKNOWNS}}</div>{{/HAS_UNKNOWNS}}</td></tr>
    {{/IMAGE}}{{#NO_IMAGES}}<tr><td colspan="5" class="empty-state">No Cells reference stored images</td></tr>{{/NO_IMAGES}}
    </tbody>
  </table></div>
</section>
<section class="panel" id="simulate-claims">
  <h3>Local Assumption Register context</h3>
  <div class="table-wrap"><table class="claim-table">
    <thead><tr><th>Claim</th><th>Owner</th><th>Scope</th><th>Evidence</th><th>State</th><th>Expires</th></tr></thead>
    <tbody>
    {{#CLAIM}}<tr data-claim-id="{{ID}}">
      <td>{{STATEMENT}}{{#HAS_CONSEQUENCE}}<div class="muted">If false: {{CONSEQUENCE}}</div>{{/HAS_CONSEQUENCE}}</td>
      <td>{{OWNER}}</td><td><code>{{SCOPE}}</code></td>
      <td>{{EVIDENCE}}<div class="faint">Recorded: {{EVIDENCE_STATUS_LABEL}}; last verified: {{LAST_VERIFIED}}</div></td>
      <td><span class="badge {{STATE_BADGE}}" data-state="{{STATE}}">{{STATE_SHORT}}</span><div class="muted">{{STATE_LABEL}}</div>{{#HAS_STATE_DETAIL}}<div class="faint">{{STATE_DETAIL}}</div>{{/HAS_STATE_DETAIL}}</td>
      <td>{{#EXPIRED}}<span class="badge stale">expired</span> {{/EXPIRED}}<span class="nowrap">{{EXPIRES_AT}}</span></td>
    </tr>
    {{/CLAIM}}{{#NO_CLAIMS}}<tr><td colspan="6" class="empty-state">No applicable local Register claims.</td></tr>{{/NO_CLAIMS}}
    </tbody>
  </table></div>
</section>{{/NODE_RESULT}}
{{#NETWORK_RESULT}}<p class="faint simulate-note">{{NOTE}}</p>
<section class="panel" id="simulate-network">
  <h3>Managed network</h3>
  <p><strong>{{NAME}}</strong></p>
  <dl class="detail-grid">
    <dt>ID</dt><dd><code>{{ID}}</code></dd>
    <dt>Subnet</dt><dd>{{SUBNET}}</dd>
    <dt>VLAN</dt><dd>{{VLAN}}</dd>
    <dt>External gateway</dt><dd>{{GATEWAY}}</dd>
  </dl>
</section>
<section class="panel" id="simulate-affected">
  <h3>Affected Cells</h3>
  <div class="table-wrap"><table class="simulate-table">
    <thead><tr><th>ID</th><th>Name</th><th>Owner Comb</th><th>Known consequence</th></tr></thead>
    <tbody>
    {{#AFFECTED}}<tr><td><code>{{ID}}</code></td><td>{{NAME}}</td><td>{{OWNER}}</td><td>{{EXPLANATION}}</td></tr>
    {{/AFFECTED}}{{#NO_AFFECTED}}<tr><td colspan="4" class="empty-state">No Cells declare this managed network</td></tr>{{/NO_AFFECTED}}
    </tbody>
  </table></div>
</section>{{/NETWORK_RESULT}}
</main>
{{>FOOTER}}
</body>
</html>
