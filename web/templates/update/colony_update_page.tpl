{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{>COLONY_UPDATE_PANEL}}
<section class="panel">
  <div class="colony-update-head"><h3>Every Comb in the Colony</h3><span class="badge {{DIGEST_CLASS}}" title="{{DIGEST_DETAIL}}">{{DIGEST_LABEL}}</span></div>
  <p class="faint">{{DIGEST_DETAIL}}</p>
  <p>Update controls enabled on this page: <strong data-enabled-controls="{{ENABLED_CONTROLS}}">{{ENABLED_CONTROLS}}</strong> of {{ROW_COUNT}} <span class="muted">(at most one, because the update system derives the next Comb at the moment of use)</span></p>
  <div class="table-wrap"><table class="colony-update-table">
    <thead><tr><th>Comb</th><th>Role</th><th>Health and state</th><th>Update state</th><th>Update this Comb</th></tr></thead>
    <tbody>
    {{#COMB}}<tr data-node-id="{{NODE_ID}}">
      <td><a href="{{HOST_HREF}}">{{NODE_ID}}</a>{{#IS_TARGET}}<div class="muted">currently being updated</div>{{/IS_TARGET}}</td>
      <td>{{ROLE_LABEL}}{{#IS_LEADER}} <span class="badge leader" title="Read from one Comb's own tallyd at one moment, not a Colony-wide agreement">Colony leader</span>{{/IS_LEADER}}</td>
      <td><div class="colony-update-badges">{{#REACHABLE}}<span class="badge ready">Reachable</span>{{/REACHABLE}}{{#UNREACHABLE}}<span class="badge error">Unreachable</span>{{/UNREACHABLE}}
        <span class="badge {{HEALTH_STATUS}}" title="{{HEALTH_EXPLANATION}}">{{HEALTH_STATUS}}</span>
        <span class="badge {{DIGEST_CLASS}}" title="{{DIGEST_DETAIL}}">{{DIGEST_LABEL}}</span></div></td>
      <td><span class="badge {{UPDATE_CLASS}}">{{UPDATE_LABEL}}</span>{{#IS_TARGET}} <span class="muted">being updated now</span>{{/IS_TARGET}}<div class="faint">{{UPDATE_DETAIL}}</div></td>
      <td><form method="post" action="/colony-update/request" class="colony-update-form">
        <input type="hidden" name="node_id" value="{{NODE_ID}}">
        {{#CAN_UPDATE}}<button type="submit" class="btn btn-primary" title="Ask the update system to update this Comb">Update this Comb</button>{{/CAN_UPDATE}}
        {{#DISABLED}}<button type="submit" class="btn" disabled title="{{DISABLED_REASON}}">Update this Comb</button><div class="faint colony-update-reason">{{DISABLED_REASON}}</div>{{/DISABLED}}
      </form></td>
    </tr>
    {{/COMB}}{{#NO_ROWS}}<tr><td colspan="5" class="empty-state">No Comb candidates were returned by the current topology view, so this page is not listing every Comb and must not be read as though it were.</td></tr>{{/NO_ROWS}}
    </tbody>
  </table></div>
  {{#BELOW_OPERATOR}}<p class="muted">Your role does not permit starting a Colony update; this page is read-only for you.</p>{{/BELOW_OPERATOR}}
</section>
<section class="panel">
  <h3>What this page does not do</h3>
  <ul class="colony-update-nots">
    <li>It holds no order of Combs: the update system derives the next one when it is asked.</li>
    <li>It does not choose by Raft leadership: the leader badge is shown, never used.</li>
    <li>It enforces nothing: a disabled control is the page agreeing with the server, not a lock.</li>
    <li>It never runs <code>varnelctl force-restart</code>.</li>
  </ul>
</section>
</main>
{{>FOOTER}}
</body>
</html>
