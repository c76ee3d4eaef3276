{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{#HAS_OK}}<div class="success-banner" role="status">{{OK}}</div>{{/HAS_OK}}
{{#CAN_OPERATE_FORM}}<section class="panel">
  <h3>Add or update local claim</h3>
  <p class="muted">A current claim whose scope is <code>colony</code> or <code>hive:</code> with a Comb id is offered as context to health and simulator answers.</p>
  <form method="post" action="/assumption-register" class="claim-form">
    <div class="form-grid">
      <div class="form-row"><label for="claim-id">ID</label><input id="claim-id" type="text" name="id" required value="{{F_ID}}"><div class="field-help">An existing id updates that claim in place.</div></div>
      <div class="form-row"><label for="claim-owner">Owner</label><input id="claim-owner" type="text" name="owner" required value="{{F_OWNER}}"><div class="field-help">A person or team, for context only; no account is checked.</div></div>
      <div class="form-row"><label for="claim-scope">Scope</label><select id="claim-scope" name="scope" required>{{#SCOPE_OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/SCOPE_OPTION}}</select><div class="field-help">Only these scopes can be chosen here.</div></div>
      <div class="form-row"><label for="claim-expires">Expires at</label><input id="claim-expires" type="text" name="expires_at" required placeholder="2026-12-31T23:59:59Z" value="{{F_EXPIRES_AT}}"><div class="field-help">After this time the claim is no longer current; it stays listed as Stale.</div></div>
      <div class="form-row"><label for="claim-status">Evidence status</label><select id="claim-status" name="evidence_status">{{#STATUS_OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/STATUS_OPTION}}</select><div class="field-help">A recorded observation, not a verdict; "supported" without a last-verified time is refused.</div></div>
      <div class="form-row"><label for="claim-verified">Last verified</label><input id="claim-verified" type="text" name="last_verified" placeholder="2026-09-29T09:00:00Z" value="{{F_LAST_VERIFIED}}"><div class="field-help">Blank means never verified; needed when the status is "supported".</div></div>
      <div class="form-row"><label for="claim-statement">Statement</label><input id="claim-statement" type="text" name="statement" required value="{{F_STATEMENT}}"><div class="field-help">The claim in plain language.</div></div>
      <div class="form-row"><label for="claim-evidence">Evidence</label><input id="claim-evidence" type="text" name="evidence" required value="{{F_EVIDENCE}}"><div class="field-help">What supports it, checkable by another operator.</div></div>
      <div class="form-row"><label for="claim-method">Verification method</label><input id="claim-method" type="text" name="verification_method" value="{{F_VERIFICATION_METHOD}}"><div class="field-help">How to re-check it later.</div></div>
      <div class="form-row"><label for="claim-consequence">Consequence if false</label><input id="claim-consequence" type="text" name="consequence_if_false" value="{{F_CONSEQUENCE}}"><div class="field-help">What becomes unsafe or unknown if the claim does not hold.</div></div>
    </div>
    <div class="form-actions"><button type="submit" class="btn btn-primary">Save claim</button></div>
  </form>
</section>{{/CAN_OPERATE_FORM}}
<section class="panel">
  <h3>Local claims</h3>
  <p class="muted">The state is computed on every read against this Comb's clock and never stored. "Supported" is the only affirmative state.</p>
  <div class="table-wrap"><table class="claim-table">
    <thead><tr><th>ID</th><th>Statement</th><th>Owner</th><th>Scope</th><th>Evidence</th><th>State</th><th>Expires</th>{{#CAN_OPERATE_HEAD}}<th aria-label="Actions"></th>{{/CAN_OPERATE_HEAD}}</tr></thead>
    <tbody>
    {{#CLAIM}}<tr data-claim-id="{{ID}}">
      <td><code>{{ID}}</code></td>
      <td>{{STATEMENT}}{{#HAS_CONSEQUENCE}}<div class="muted">If false: {{CONSEQUENCE}}</div>{{/HAS_CONSEQUENCE}}</td>
      <td>{{OWNER}}</td>
      <td><code>{{SCOPE}}</code></td>
      <td>{{EVIDENCE}}{{#HAS_METHOD}}<div class="muted">{{VERIFICATION_METHOD}}</div>{{/HAS_METHOD}}<div class="faint">Recorded: {{EVIDENCE_STATUS_LABEL}}; last verified: {{LAST_VERIFIED}}</div></td>
      <td><span class="badge {{STATE_BADGE}}" data-state="{{STATE}}">{{STATE_SHORT}}</span><div class="muted">{{STATE_LABEL}}</div>{{#HAS_STATE_DETAIL}}<div class="faint">{{STATE_DETAIL}}</div>{{/HAS_STATE_DETAIL}}</td>
      <td>{{#EXPIRED}}<span class="badge stale">expired</span> {{/EXPIRED}}<span class="nowrap">{{EXPIRES_AT}}</span></td>
      {{#CAN_DELETE}}<td class="row-actions"><button type="button" class="btn btn-danger" hx-delete="{{DELETE_HREF}}" hx-target="#main-content" hx-select="#main-content" hx-swap="outerHTML">Delete</button></td>{{/CAN_DELETE}}
    </tr>
    {{/CLAIM}}{{#NO_CLAIMS}}<tr><td colspan="8" class="empty-state">No local claims recorded.</td></tr>{{/NO_CLAIMS}}
    </tbody>
  </table></div>
</section>
</main>
{{>FOOTER}}
</body>
</html>
