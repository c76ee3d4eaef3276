{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#NO_REQUEST}}<div class="warning-banner" role="status"><strong>No join request yet.</strong> The handshake starts when the joining Comb's operator runs <code>join-introduce --target HOST:PORT</code> on that Comb. The steps below are not yet anchored to a request.</div>{{/NO_REQUEST}}
{{#WINDOW_UNREADABLE}}<div class="error-line" role="alert">The join window's state could not be read: {{WINDOW_ERROR}}. This is not the same as a closed window.</div>{{/WINDOW_UNREADABLE}}
{{#WINDOW_NOTE}}<div class="error-line" role="alert">{{WINDOW_ERROR}}</div>{{/WINDOW_NOTE}}
{{#REQUEST}}<section class="panel join-ledger-request" id="join-ledger-request">
  <h3>This join request</h3>
  <div class="table-wrap"><table class="join-ledger-facts"><tbody>
    <tr><th>Request</th><td class="mono">{{REQUEST_ID}}</td></tr>
    <tr><th>Joining Comb</th><td><strong>{{NODE_ID}}</strong> at <code>{{RAFT_BIND}}</code></td></tr>
    <tr><th>Stage</th><td>{{STAGE}}</td></tr>
    <tr><th>Status</th><td><span class="badge {{STATUS}}">{{STATUS}}</span></td></tr>
    {{#ATTEMPTS}}<tr><th>First-code attempts</th><td>{{USED}} of {{MAX}} used</td></tr>{{/ATTEMPTS}}
    {{#PIN}}<tr><th>Second PIN</th><td>expires {{EXPIRES}}{{#LAPSED}} <span class="badge blocked">lapsed</span>{{/LAPSED}}; reissued {{REISSUES}} of 2 times</td></tr>{{/PIN}}
  </tbody></table></div>
  <h4>Advertised fingerprints</h4>
  {{#FINGERPRINT_COUNT_ONLY}}<p>The request advertised {{FINGERPRINT_COUNT}} fingerprint(s). They are not listed until stage one is verified: the Stage 1 form takes what the joining Comb's own screen shows, so that the comparison proves someone read them there.</p>{{/FINGERPRINT_COUNT_ONLY}}
  {{#FINGERPRINT_LIST}}<ul class="join-fingerprints">{{#FINGERPRINT}}<li><code class="fingerprint">{{VALUE}}</code></li>{{/FINGERPRINT}}</ul>{{/FINGERPRINT_LIST}}
  {{#NO_FINGERPRINTS}}<div class="error-line" role="alert">This request advertised no fingerprints, so it can never be approved. The joining Comb has to request again with <code>join-introduce</code>.</div>{{/NO_FINGERPRINTS}}
</section>{{/REQUEST}}
<section class="panel join-ledger" id="join-ledger">
  <h3>The two sides of the handshake</h3>
  <p class="join-ledger-legend"><span class="badge ready">done</span> recorded &middot; <span class="badge pending">waiting</span> next or not yet possible &middot; <span class="badge blocked">blocked</span> a precondition is unmet &middot; <span class="badge unknown">unknown</span> this page cannot tell</p>
  <div class="join-ledger-sides">
    <div class="join-ledger-side">
      <h4>On the JOINING Comb</h4>
      <table class="join-ledger-table"><tbody>
      {{#JOINING_STEP}}<tr class="join-step" data-step="joining-{{N}}">
        <td class="join-step-n">{{N}}</td>
        <td><div>{{ACTION}} <span class="faint">on {{COMB}}</span></div><code class="join-step-command">{{DETAIL}}</code><div class="faint">{{NOTE}}</div></td>
        <td><span class="badge {{STATE_CLASS}}">{{STATE}}</span></td>
      </tr>{{/JOINING_STEP}}
      </tbody></table>
    </div>
    <div class="join-ledger-side">
      <h4>On this Colony</h4>
      <table class="join-ledger-table"><tbody>
      {{#TARGET_STEP}}<tr class="join-step" data-step="target-{{N}}">
        <td class="join-step-n">{{N}}</td>
        <td><div>{{ACTION}} <span class="faint">on {{COMB}}</span></div><div class="muted">{{DETAIL}}</div><div class="faint">{{NOTE}}</div></td>
        <td><span class="badge {{STATE_CLASS}}">{{STATE}}</span></td>
      </tr>{{/TARGET_STEP}}
      </tbody></table>
    </div>
  </div>
</section>
<section class="panel">
  <h3>Where to act</h3>
  <p>The forms that act are on the overview: <a href="/#pending-join-requests">Pending join requests</a>. The join window is on the <a href="/machine">Machine page</a>.</p>
</section>
</main>
{{>FOOTER}}
</body>
</html>
