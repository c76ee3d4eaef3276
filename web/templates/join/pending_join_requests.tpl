{{%AUTOESCAPE context="HTML"}}
<section class="panel join-requests" id="pending-join-requests">
  <h2>Pending join requests</h2>
  <p class="muted">Each request is checked twice. Stage 1: read the first code and the certificate fingerprints off the joining Comb's own screen and paste them into the request's Stage 1 form. Stage 2: this Colony then issues a second PIN that is shown only on the joining Comb's screen; type it into the Approve form. A request that advertised no fingerprints can never be approved.</p>
  {{#ERROR}}<div class="error-line" role="alert">{{ERROR_TEXT}}{{#STAGE1_ANCHOR}} <a href="{{STAGE1_HREF}}">Jump to this request's Stage 1 form below.</a>{{/STAGE1_ANCHOR}}{{#STAGE1_PANEL}} <a href="#pending-join-requests">Jump to the Stage 1 form below.</a>{{/STAGE1_PANEL}}</div>{{/ERROR}}
  {{#AWAITING}}<div class="success-banner" role="status">{{AWAITING_TEXT}}</div>{{/AWAITING}}
  <div class="table-wrap"><table class="join-requests-table">
    <thead><tr><th>Node ID</th><th>Raft-bind address</th><th>Stage</th><th>First code and fingerprints</th><th>Second PIN</th><th>Requested</th><th>Actions</th></tr></thead>
    <tbody>
    {{#REQUEST}}<tr data-request-id="{{REQUEST_ID}}">
      <td><strong>{{NODE_ID}}</strong><div class="faint mono">{{REQUEST_ID}}</div><div class="faint">Raft log: {{JOINER_LOG}}</div></td>
      <td class="mono">{{RAFT_BIND}}</td>
      <td>{{STATUS}} - {{STAGE}}{{#ATTEMPTS_USED_UP}} <span class="badge critical">(all attempts used)</span>{{/ATTEMPTS_USED_UP}}{{#ATTEMPTS_SOME}}<div class="faint">{{ATTEMPTS}} of {{ATTEMPTS_MAX}} first-code attempts used</div>{{/ATTEMPTS_SOME}}</td>
      <td>{{#STAGE1}}<details class="join-stage1" id="{{STAGE1_ID}}"{{#OPEN}} open{{/OPEN}}>
        <summary>Stage 1: first code and fingerprints</summary>
        {{#COUNT_ONLY}}<p class="faint">The request advertised {{FINGERPRINT_COUNT}} fingerprint(s). They are not listed here: type or paste what the joining Comb's own screen shows, so that the comparison proves someone read them there.</p>{{/COUNT_ONLY}}
        {{#ADVERTISED}}<code class="fingerprint">{{FINGERPRINT}}</code>{{/ADVERTISED}}
        <form method="post" action="{{VERIFY_ACTION}}" class="join-stage1-form">
          <label>6-digit first code read off the joining Comb<input type="text" name="introduction_code" inputmode="numeric" pattern="[0-9]*" required autocomplete="off"></label>
          <label>Fingerprints shown on the joining Comb, one per line<textarea name="fingerprints" rows="{{FINGERPRINT_COUNT}}" required autocomplete="off"></textarea></label>
          <button class="btn btn-primary" type="submit">Verify introduction</button>
          <div class="field-help">A mismatch counts as an attempt; five wrong attempts end the request.</div>
        </form>
      </details>{{/STAGE1}}{{#NO_FINGERPRINTS}}<div class="error-line">This request advertised no fingerprints, so it can never be approved. The joining Comb has to request again with <code>join-introduce</code>.</div>{{/NO_FINGERPRINTS}}</td>
      <td>{{#PIN}}<div>Expires {{PIN_EXPIRES}}</div>{{#REISSUED}}<div class="faint">Reissued {{REISSUES}} of 2 times</div>{{/REISSUED}}<div class="faint">The PIN is never displayed here; it is read off the joining Comb's screen.</div>
        <form method="post" action="{{REISSUE_ACTION}}" class="inline-form" hx-boost="true" hx-confirm="Issue a NEW second PIN? The one the joining Comb is reading now stops working immediately."><button class="btn" type="submit">Reissue second PIN</button></form>{{/PIN}}{{#NO_PIN}}<span class="faint">No PIN yet: the introduction is not verified.</span>{{/NO_PIN}}</td>
      <td>{{REQUESTED_AT}}</td>
      <td class="join-actions">
        <form method="post" action="{{PREFLIGHT_ACTION}}" class="inline-form"><button class="btn" type="submit">Preflight approval</button></form>
        <form method="post" action="{{APPROVE_ACTION}}" class="join-approve-form">
          <label>8-digit second PIN read off the joining Comb<input type="text" name="second_pin" inputmode="numeric" pattern="[0-9]*" required autocomplete="off"></label>
          <label>Confirmation<input type="text" name="confirm_phrase" required autocomplete="off" placeholder="hqj-bnqby-ssi-pwta"></label>
          <button class="btn btn-primary" type="submit">Approve</button>
        </form>
        <form method="post" action="{{REJECT_ACTION}}" class="inline-form"><button class="btn" type="submit">Reject</button></form>
        <form method="post" action="{{PURGE_ACTION}}" class="inline-form" hx-boost="true" hx-confirm="Delete this pending request outright? Unlike Reject, this removes it completely - the requesting Comb's own status poll will show it as not found instead of a resolved outcome."><button class="btn btn-danger" type="submit">Delete</button></form>
        {{#PREFLIGHT}}<div class="join-preflight"><strong>Approval preflight:</strong> <span class="badge {{VERDICT}}">{{VERDICT}}</span>{{#HAS_DETAIL}} - {{DETAIL}}{{/HAS_DETAIL}}<div class="faint">The preview does not gate or disable Approve.</div></div>{{/PREFLIGHT}}
      </td>
    </tr>
    {{/REQUEST}}{{#NO_REQUESTS}}<tr><td colspan="7" class="empty-state">No pending requests</td></tr>{{/NO_REQUESTS}}
    </tbody>
  </table></div>
</section>
