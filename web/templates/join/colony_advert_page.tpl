{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel join-advert" id="colony-advert">
  <p class="muted">This page changes nothing. It asks a member of a Colony, through this Comb's keeperd, what that Colony publishes about itself to a Comb that has no Colony API key yet.</p>
  {{#NO_TARGET}}<div class="warning-banner" role="status">Give the address of a member of the Colony you mean to join, below, to read what it advertises.</div>{{/NO_TARGET}}
  {{#ASKED}}<p>Asked <code>{{TARGET}}</code></p>
  {{#CLOSED}}<div class="warning-banner" role="status"><strong>The join window is closed.</strong> {{CLOSED_TEXT}}<div class="faint">This is not an authorization failure. An Admin has to open the join window on a member of that Colony, and the joining Comb then starts again.</div></div>{{/CLOSED}}
  {{#FAILED}}<div class="error-line" role="alert"><strong>The advertisement could not be read.</strong> {{FAILED_TEXT}}<div class="faint">This is not the same as a closed Colony: nothing is known about its window. Fix the named fault first (the network, or an address this Comb's peer allowlist will not dial).</div></div>{{/FAILED}}
  {{#REACHABLE}}<h3>Advertised identity</h3>
  <div class="table-wrap"><table class="join-advert-table">
    <tbody>
      <tr><th>Colony node id</th><td class="mono">{{COLONY_NODE_ID}}</td></tr>
      <tr><th>Leader node id</th><td class="mono">{{LEADER_NODE_ID}}</td></tr>
      <tr><th>Resolvable name</th><td>{{COLONY_NAME}}</td></tr>
      <tr><th>Window closes</th><td>{{#WINDOW_LIVE}}{{DEADLINE}} <span class="faint">({{REMAINING}} left)</span>{{/WINDOW_LIVE}}{{#WINDOW_NOT_OPEN}}not open{{/WINDOW_NOT_OPEN}}</td></tr>
    </tbody>
  </table></div>
  <h3>keeperd certificate fingerprints</h3>
  {{#HAS_FINGERPRINTS}}<div class="table-wrap"><table class="join-advert-fingerprints">
    <thead><tr><th>Node id</th><th>Fingerprint</th></tr></thead>
    <tbody>{{#FINGERPRINT}}<tr><td class="mono">{{NODE_ID}}</td><td><code class="fingerprint">{{FINGERPRINT}}</code></td></tr>{{/FINGERPRINT}}</tbody>
  </table></div>
  <p class="field-help">Compare each fingerprint with the one shown on that member's own page before trusting it.</p>{{/HAS_FINGERPRINTS}}
  {{#NO_FINGERPRINTS}}<p class="warning-banner">No keeperd fingerprints are published. An empty list means the publication does not exist yet, not that there is nothing to check.</p>{{/NO_FINGERPRINTS}}
  {{/REACHABLE}}{{/ASKED}}
</section>
<section class="panel">
  <h3>{{FORM_TITLE}}</h3>
  <form method="get" action="/machine/colony-advert" class="settings-form">
    <div class="form-row"><label for="advert-target">Member's keeperd host</label>
      <div class="host-port"><input id="advert-target" type="text" name="colony_target_address" value="{{TARGET_HOST}}" autocomplete="off" required><span class="fixed-port">:17700</span></div></div>
    <div class="form-actions"><button class="btn btn-primary" type="submit">Read advertisement</button></div>
  </form>
</section>
</main>
{{>FOOTER}}
</body>
</html>
