{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" id="certificate-error" role="alert">{{CERTIFICATE_ERROR}}</div>{{/HAS_ERROR}}
<section class="panel">
  <h3>Scope</h3>
  <p>This page covers <strong>{{CERTIFICATE_SCOPE}}</strong> only: a local inventory plus a local read of each certificate file, not a Colony-wide view. Certificate material is never displayed, only the public facts about its lifetime.</p>
</section>
<section class="panel">
  <h3>Expiry</h3>
  <p class="muted">{{EXPIRY_WINDOW_NOTE}}</p>
  <div class="table-wrap">
  <table class="cert-table">
    <thead><tr><th>Name</th><th>Service</th><th>Hostnames</th><th>Verdict</th><th>Expires (checked from the file)</th><th>Issued</th><th>Auto-renew</th></tr></thead>
    <tbody id="certificate-rows">
    {{#CERT}}<tr class="cert-main">
      <td><strong>{{NAME}}</strong></td>
      <td>{{SERVICE}}</td>
      <td class="cert-hosts">{{HOSTNAMES}}</td>
      <td><span class="badge {{BADGE_CLASS}}" title="{{STATUS_NOTE}}">{{STATUS}}</span><div class="cert-note">{{STATUS_NOTE}}</div></td>
      <td>{{#OBSERVED}}<span class="nowrap">{{EXPIRES}}</span><div class="muted">{{REMAINING}}</div>{{/OBSERVED}}{{#NOT_OBSERVED}}<span class="muted">not observed</span>{{/NOT_OBSERVED}}</td>
      <td>{{#ISSUED}}<span class="nowrap">{{NOT_BEFORE}}</span><div class="muted">{{VALID_FOR}}</div>{{/ISSUED}}{{#NO_ISSUED}}<span class="muted">-</span>{{/NO_ISSUED}}</td>
      <td>{{#AUTO_ON}}<span class="badge true">on</span>{{/AUTO_ON}}{{#AUTO_OFF}}<span class="badge stopped">off</span>{{/AUTO_OFF}}</td>
    </tr>
    <tr class="cert-detail">
      <td colspan="7"><span class="muted">Certificate file</span> <code>{{CERT_PATH}}</code> · <span class="muted">recorded expiry</span> {{RECORDED_EXPIRES}} · <span class="muted">inventory last written</span> {{RECORDED_AT}}</td>
    </tr>{{/CERT}}
    {{#NO_CERTS}}<tr><td colspan="7" class="empty-state">No certificates are recorded in this Comb's inventory.<div class="faint">An absent inventory and an empty one cannot be told apart here; empty is expected on a Comb without an Origin CA certificate directory.</div></td></tr>{{/NO_CERTS}}
    </tbody>
  </table>
  </div>
</section>
<section class="panel">
  <h3>How to read the verdict</h3>
  <dl class="detail-grid">
    <dt><span class="badge ok">ok</span></dt><dd>The file was read and parsed just now, and more than {{WINDOW}} of life remains.</dd>
    <dt><span class="badge soon">soon</span></dt><dd>Inside the {{WINDOW}} window. A Comb that renews this certificate does so on its own renewal tick; otherwise an operator is needed.</dd>
    <dt><span class="badge expired">expired</span></dt><dd>The certificate's validity has ended: clients will reject the certificate this Comb serves.</dd>
    <dt><span class="badge unknown">unknown</span></dt><dd>The check did not complete: the file was missing, unreadable or would not parse. That is neither healthy nor expired, and it says nothing about the Comb's health or its quorum membership.</dd>
  </dl>
  <p class="muted">The recorded expiry is the inventory's copy, written when the certificate was installed. It is shown as context and is never the verdict.</p>
</section>
</main>
{{>FOOTER}}
</body>
</html>
