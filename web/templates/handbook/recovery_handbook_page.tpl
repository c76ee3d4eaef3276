{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout handbook-page">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel handbook-choose no-print" id="handbook-choose">
  <h3>Comb loss</h3>
  <form method="get" action="/recovery-handbook" class="handbook-form">
    <label for="handbook-node">Comb to plan the loss of</label>
    {{#NODE_SELECT}}<select id="handbook-node" name="node_id" required>
      <option value="">Choose a node</option>
      {{#NODE_OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{VALUE}}</option>
      {{/NODE_OPTION}}</select>{{/NODE_SELECT}}{{#NODE_TEXT}}<input id="handbook-node" type="text" name="node_id" placeholder="node id" value="{{TYPED_NODE_ID}}" required>{{/NODE_TEXT}}
    <button type="submit" class="btn btn-primary">Generate handbook</button>
  </form>
</section>
<section class="panel handbook-scope" id="handbook-scope">
  <h3>Scope of this edition</h3>
  <p>This edition covers only the loss of a single named Comb, including the case where that Comb holds Raft leadership. It is generated fresh from live state on every request.</p>
  <p>Not covered by any edition: a failure of the management network (the control plane's own network), and an online, guided recovery mode.</p>
  <p>Total control-plane loss and rebuilding from surviving storage have the static procedures below instead, because no live state is left to generate them from.</p>
</section>
<section class="panel handbook-static" id="handbook-total-loss">
  <h3>Total control-plane loss (every raft voter gone)</h3>
  <p>Losing every voter's state does not lose the guests' disk data on the surviving Combs' ZFS pools - only the system's own records of them.</p>
  <ol class="handbook-steps">
    <li class="handbook-step"><h4>1. Confirm the loss is total</h4>
      <p>On each Comb, with <code>varnel_tallyd</code> stopped, run <code>tallyd -status-json</code>. It reads the on-disk Raft state without serving or writing. A Comb that reports a real term and log index is intact: the one-Comb scenario applies instead - generate an edition for the lost Comb above.</p></li>
    <li class="handbook-step"><h4>2. Locate an export archive</h4>
      <p>Find an archive made by <code>tallyd -export &lt;path&gt;</code>. The automated backups never include Raft state.</p>
      <div class="handbook-stop"><strong>STOP:</strong> if no archive exists, skip to step 5.</div></li>
    <li class="handbook-step"><h4>3. Validate the archive</h4>
      <p>Run <code>tallyd -restore-dry-run &lt;path&gt;</code>. It is read-only: it checks the format version and checksum and prints the export time, source node, applied index and record counts. Anything newer than the export will not come back.</p></li>
    <li class="handbook-step handbook-irreversible"><h4>4. IRREVERSIBLE: Restore onto exactly one surviving Comb</h4>
      <p>Stop its tallyd with <code>service varnel_tallyd stop</code>; wipe its Raft state with <code>tallyd -reset xcb-fcsj-qhli-oxxxb</code>; restore with <code>tallyd -restore frk-sjmbvvj-ezsb-ykvjr -restore-file &lt;path&gt;</code> (refused unless the data directory is empty); start it with <code>service varnel_tallyd start</code> - it resumes from the restored state rather than bootstrapping. Rejoin the other Combs through the ordinary join. Expect to reissue API keys: they come back as hashes only.</p>
      <div class="handbook-stop"><strong>STOP:</strong> never restore onto a Comb whose data directory may still hold real state.</div>
      <div class="handbook-record"><h5>Restore record</h5>
        <p class="handbook-line">Archive path and export time:</p>
        <p class="handbook-line">Target comb:</p>
        <p class="handbook-line">Operator:</p>
        <p class="handbook-line">Time:</p></div></li>
    <li class="handbook-step"><h4>5. Without an archive: rebuild by hand</h4>
      <p>Bring up a fresh, independent single-node control plane on one Comb. Inventory each Comb (<code>zfs list -r</code> on the pool's <code>varnel</code> dataset, <code>jls</code>, the bhyve process list), recreate the records by hand through the normal create flow from what was found, then rejoin the other Combs.</p></li>
    <li class="handbook-step"><h4>6. Prevent a repeat</h4>
      <p>Run <code>tallyd -export &lt;path&gt;</code> now and on a schedule, and keep the archive off the Combs. Nothing runs it automatically.</p></li>
  </ol>
</section>
<section class="panel handbook-members" id="handbook-members">
  <h3>Current raft membership</h3>
  <div class="table-wrap"><table>
    <thead><tr><th>Node</th><th>Suffrage</th></tr></thead>
    <tbody>
    {{#MEMBER}}<tr><td>{{NODE_ID}}</td><td>{{SUFFRAGE}}</td></tr>
    {{/MEMBER}}{{#MEMBERS_UNREAD}}<tr><td colspan="2" class="empty-state">Raft membership could not be read</td></tr>{{/MEMBERS_UNREAD}}
    </tbody>
  </table></div>
</section>
{{#HAS_ERROR}}<div class="error-line" role="alert" id="handbook-error">{{ERROR}}</div>{{/HAS_ERROR}}
{{#EDITION}}<section class="panel handbook-identity" id="handbook-identity">
  <h3>Edition identity</h3>
  <dl class="detail-grid">
    <dt>Target comb</dt><dd>{{TARGET}}</dd>
    <dt>Generated at</dt><dd>{{GENERATED_AT}}</dd>
    <dt>Format version</dt><dd>v1</dd>
    <dt>Snapshot fingerprint</dt><dd><code class="handbook-fingerprint">{{FINGERPRINT}}</code> <span class="muted">- detects whether a printed copy matches what would be generated now; it is not a tamper-proof signature.</span></dd>
  </dl>
  <p class="muted">This edition was assembled from non-atomic observations taken between {{EVIDENCE_START}} and {{EVIDENCE_END}}: the node picker's reads, a separate Raft-status read for leader identity, the node-failure simulation and the bounded per-node evidence.</p>
</section>
<section class="panel handbook-generated" id="handbook-steps">
  <h3>Recovery steps</h3>
  <p class="muted">Take the actions one at a time. Steps outlined in red are irreversible. A step's stop condition must be resolved before going past it.</p>
  <ol class="handbook-steps">
  {{#STEP}}<li class="handbook-step{{#IRREVERSIBLE}} handbook-irreversible{{/IRREVERSIBLE}}" data-order="{{ORDER}}"><h4>{{ORDER}}. {{#IRREVERSIBLE}}IRREVERSIBLE: {{/IRREVERSIBLE}}{{TITLE}}</h4>
    <p class="handbook-detail">{{DETAIL}}</p>
    {{#HAS_STOP}}<div class="handbook-stop"><strong>STOP:</strong> {{STOP_CONDITION}}</div>{{/HAS_STOP}}
    {{#IRREVERSIBLE}}<div class="handbook-record"><h5>Fencing evidence record</h5>
      <p class="handbook-line">Method:</p>
      <p class="handbook-line">Evidence:</p>
      <p class="handbook-line">Operator:</p>
      <p class="handbook-line">Timestamp:</p></div>{{/IRREVERSIBLE}}
  </li>
  {{/STEP}}</ol>
</section>
<section class="panel handbook-context" id="handbook-context">
  <h3>Node context (bounded, embedded evidence)</h3>
  <p class="muted">Health and assumption evidence for every Comb relevant to this Comb's recovery - its replica targets and the owners of what it backs - embedded here so that the page stays useful when the rest of the interface is not.</p>
  {{#HAS_CONTEXT}}<div class="table-wrap"><table>
    <thead><tr><th>Node</th><th>Relevance</th><th>Health</th><th>Assumptions</th></tr></thead>
    <tbody>
    {{#CONTEXT}}<tr data-node-id="{{NODE_ID}}"><td>{{NODE_ID}}</td><td>{{REASON}}</td>{{#LIMIT_REACHED}}<td colspan="2" class="muted">Not checked because the evidence limit was reached.</td>{{/LIMIT_REACHED}}{{#CHECKED}}
      <td><span class="badge {{HEALTH_STATUS}}">{{HEALTH_STATUS}}</span> {{HEALTH_EXPLANATION}}
        {{#HAS_OBSERVATIONS}}<details class="handbook-evidence"><summary>Evidence</summary><ul>
        {{#OBSERVATION}}<li><strong>{{SOURCE}}</strong>: {{VALUE}}{{#HAS_DETAIL}} - {{DETAIL}}{{/HAS_DETAIL}}</li>
        {{/OBSERVATION}}</ul></details>{{/HAS_OBSERVATIONS}}</td>
      <td>{{#ASSUMPTIONS_UNREACHABLE}}<span class="badge unknown">unreachable</span> {{FETCH_ERROR}}{{/ASSUMPTIONS_UNREACHABLE}}{{#ASSUMPTIONS_READ}}{{#CONCERN}}<div class="handbook-concern"><span class="badge {{STATUS}}">{{STATUS}}</span> {{KIND}} ({{DEPENDENCY_ID}}){{#STALE}} <span class="badge stale">stale</span>{{/STALE}} {{DETAIL}}</div>{{/CONCERN}}{{#STORAGE_DEGRADED}}<div class="handbook-concern">Storage degraded: {{STORAGE_DETAIL}}</div>{{/STORAGE_DEGRADED}}{{#NO_CONCERNS}}<span class="muted">no concerns</span>{{/NO_CONCERNS}}{{/ASSUMPTIONS_READ}}</td>{{/CHECKED}}</tr>
    {{/CONTEXT}}</tbody>
  </table></div>{{/HAS_CONTEXT}}{{#NO_CONTEXT}}<p class="empty-state">No other node is relevant to this comb's own recovery</p>{{/NO_CONTEXT}}
</section>
<section class="panel handbook-appendix" id="handbook-appendix">
  <h3>Evidence appendix</h3>
  <p class="muted">The simulator's raw output for this edition.</p>
  <h4>Quorum</h4>
  <dl class="detail-grid">
    <dt>Voting member</dt><dd>{{Q_VOTER}}</dd>
    <dt>Remaining voters configured</dt><dd>{{Q_REMAINING}} <span class="muted">(of {{Q_TOTAL}} voters; quorum size {{Q_SIZE}})</span></dd>
    <dt>Remaining voters confirmed reachable</dt><dd>{{Q_REACHABLE}}</dd>
    <dt>Remaining voters with unverified reachability</dt><dd>{{Q_UNKNOWN}}</dd>
    <dt>Simulator note</dt><dd>{{Q_NOTE}}</dd>
  </dl>
  <h4>Owned resources</h4>
  {{#HAS_OWNED}}<div class="table-wrap"><table>
    <thead><tr><th>ID</th><th>Name</th><th>Kind</th><th>Replica node</th><th>Verdict</th></tr></thead>
    <tbody>
    {{#OWNED}}<tr><td>{{ID}}</td><td>{{NAME}}</td><td>{{KIND}}</td><td>{{REPLICA}}</td><td><span class="badge {{VERDICT_CLASS}}">{{VERDICT_LABEL}}</span></td></tr>
    {{/OWNED}}</tbody>
  </table></div>{{/HAS_OWNED}}{{#NO_OWNED}}<p class="empty-state">No resources owned by this node</p>{{/NO_OWNED}}
  <h4>Replica-backed resources</h4>
  {{#HAS_BACKED}}<div class="table-wrap"><table>
    <thead><tr><th>ID</th><th>Name</th><th>Kind</th><th>Owner node</th></tr></thead>
    <tbody>
    {{#BACKED}}<tr><td>{{ID}}</td><td>{{NAME}}</td><td>{{KIND}}</td><td>{{OWNER}}</td></tr>
    {{/BACKED}}</tbody>
  </table></div>{{/HAS_BACKED}}{{#NO_BACKED}}<p class="empty-state">No resources replica-backed by this node</p>{{/NO_BACKED}}
  <h4>Stored images</h4>
  {{#HAS_IMAGES}}<div class="table-wrap"><table>
    <thead><tr><th>Resource</th><th>Image</th><th>Verdict</th></tr></thead>
    <tbody>
    {{#IMAGE}}<tr><td>{{RESOURCE_NAME}} ({{RESOURCE_ID}})</td><td>{{IMAGE_NAME}}</td><td><span class="badge {{VERDICT_CLASS}}">{{VERDICT}}</span></td></tr>
    {{/IMAGE}}</tbody>
  </table></div>{{/HAS_IMAGES}}{{#NO_IMAGES}}<p class="empty-state">No resources reference stored images</p>{{/NO_IMAGES}}
</section>{{/EDITION}}
</main>
{{>FOOTER}}
</body>
</html>
