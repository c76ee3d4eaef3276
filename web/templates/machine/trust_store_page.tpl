{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" id="trust-error" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{#HAS_SUCCESS}}<div class="success-banner" id="trust-success" role="status">{{TRUST_SUCCESS}}</div>{{/HAS_SUCCESS}}
<section class="panel" id="trust-store">
{{#EMPTY}}<p class="trust-empty">{{EMPTY_NOTE}}</p>{{/EMPTY}}
{{#STORE}}<p class="muted">Each Comb is trusted by the certificate whose digest is shown. A Comb whose certificate a CA issued is trusted through that CA, whose digest is shown beneath. A Comb with a staged certificate is trusted by both until the overlap ends or the new one is activated.</p>
  <div class="table-wrap">
  <table class="trust-table">
    <thead><tr><th>Comb</th><th>Role</th><th>Trusted certificate</th><th>Expires</th><th>Staged certificate</th><th>Actions</th></tr></thead>
    <tbody id="trust-rows">
    {{#PEER}}<tr data-node-id="{{NODE_ID}}">
      <td><a href="/host/{{NODE_PATH}}">{{COMB_LABEL}}</a><div class="muted mono">{{NODE_ID}}</div></td>
      <td>{{#VOTER}}<span class="badge ok">Voter</span>{{/VOTER}}{{#NONVOTER}}<span class="badge unknown">Nonvoter</span>{{/NONVOTER}}</td>
      <td><code class="fingerprint">{{FINGERPRINT}}</code>{{#VIA_CA}}<div class="muted">via CA</div><code class="fingerprint">{{CA_FINGERPRINT}}</code>{{/VIA_CA}}</td>
      <td>{{#EXPIRES_KNOWN}}<span class="badge {{EXPIRES_CLASS}}">{{EXPIRES}}</span>{{/EXPIRES_KNOWN}}{{#EXPIRES_UNKNOWN}}<span class="badge unknown">not recorded</span>{{/EXPIRES_UNKNOWN}}</td>
      <td>{{#STAGED}}<code class="fingerprint">{{STAGED_FINGERPRINT}}</code>{{#STAGED_EXPIRES_KNOWN}} <span class="badge {{STAGED_EXPIRES_CLASS}}">{{STAGED_EXPIRES}}</span>{{/STAGED_EXPIRES_KNOWN}}{{/STAGED}}{{#NOT_STAGED}}<span class="muted">none</span>{{/NOT_STAGED}}</td>
      <td class="trust-actions">{{#STAGED}}<form method="post" action="/machine/trust/transition" class="inline-form">
          <input type="hidden" name="node_id" value="{{NODE_ID}}"><input type="hidden" name="action" value="activate">
          <input type="hidden" name="reason" value="operator activated the staged certificate">
          <button class="btn btn-primary" type="submit">Activate</button></form>
        <form method="post" action="/machine/trust/transition" class="inline-form">
          <input type="hidden" name="node_id" value="{{NODE_ID}}"><input type="hidden" name="action" value="abandon">
          <input type="hidden" name="reason" value="operator abandoned the staged certificate">
          <button class="btn btn-danger" type="submit">Abandon</button></form>{{/STAGED}}
        {{#NOT_STAGED}}<form method="post" action="/machine/trust/transition" class="trust-stage">
          <input type="hidden" name="node_id" value="{{NODE_ID}}"><input type="hidden" name="action" value="stage">
          <label>Incoming certificate file<input type="text" name="certificate_path" placeholder="/usr/local/etc/varnel/tls/cert.pem" required></label>
          <label>Reason<input type="text" name="reason" placeholder="why this certificate" required></label>
          <button class="btn btn-secondary" type="submit">Stage</button></form>{{/NOT_STAGED}}</td>
    </tr>{{/PEER}}
    </tbody>
  </table>
  </div>{{/STORE}}
</section>
<section class="panel">
  <h3>What a transition does</h3>
  <dl class="detail-grid">
    <dt>Stage</dt><dd>Adds the incoming certificate beside the current one; both are trusted for the overlap. It is refused when the certificate fails the same gate a pin passes, and the fingerprint is re-derived from the certificate itself, never taken from what was typed.</dd>
    <dt>Activate</dt><dd>Promotes the staged certificate and drops the one it replaced.</dd>
    <dt>Abandon</dt><dd>Drops the staged certificate and keeps the current one.</dd>
  </dl>
  <p class="muted">Each act records its reason in the Colony's log.</p>
</section>
</main>
{{>FOOTER}}
</body>
</html>
