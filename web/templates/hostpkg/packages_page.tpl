{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#UNREADABLE}}<section class="panel">
  <h3>Package state could not be read</h3>
  <div class="error-line" role="alert">{{SOURCE_ERROR}}</div>
  <p class="muted">This page never substitutes a default for a missing reading. An unavailable inventory is shown as unavailable, and is never rendered as an up-to-date host.</p>
</section>{{/UNREADABLE}}
{{#READABLE}}<section class="panel hostpkg-headline">
  <h3>{{HEADLINE_LABEL}}</h3>
  <p class="muted">Comb <code>{{NODE_ID}}</code>, observed {{OBSERVED_AT}}</p>
  <p><span class="badge {{HEADLINE_BADGE}}">{{HEADLINE}}</span></p>
  <p>{{HEADLINE_EXPLANATION}}</p>
  {{#WARNING}}<div class="error-line" role="alert">{{HEADLINE_WARNING}}</div>{{/WARNING}}
</section>
<section class="panel">
  <h3>FreeBSD base system</h3>
  <dl class="detail-grid">
    <dt>Kernel release</dt><dd>{{#BASE_OBSERVED}}<code>{{OS_RELEASE}}</code>{{/BASE_OBSERVED}}{{#BASE_NOT_OBSERVED}}<span class="badge unknown">not observed</span>{{/BASE_NOT_OBSERVED}}</dd>
    <dt>Version</dt><dd>{{#VERSION_READ}}<code>{{OS_VERSION}}</code>{{/VERSION_READ}}{{#VERSION_NOT_READ}}<span class="muted">not read</span>{{/VERSION_NOT_READ}}</dd>
    <dt>pkg-managed base</dt><dd>{{PKGBASE}}</dd>
    <dt>Update status</dt><dd><span class="badge {{BASE_BADGE}}">{{BASE_STATUS}}</span></dd>
    {{#BASE_HAS_DETAIL}}<dt>Detail</dt><dd>{{BASE_DETAIL}}</dd>{{/BASE_HAS_DETAIL}}
  </dl>
  {{#BASE_VERBATIM}}<details><summary>pkg version output, verbatim</summary><pre>{{BASE_RAW}}</pre></details>{{/BASE_VERBATIM}}
</section>
<section class="panel">
  <h3>Package catalogue</h3>
  <p><span class="badge {{CATALOGUE_BADGE}}">{{CATALOGUE_STATE}}</span></p>
  {{#CATALOGUE_HAS_DETAIL}}<p>{{CATALOGUE_DETAIL}}</p>{{/CATALOGUE_HAS_DETAIL}}
  <p class="muted">This page never runs the catalogue update (pkg update); the state above is read from the catalogue as it is on the Comb.</p>
</section>
{{#UNKNOWNS}}<section class="panel">
  <h3>What could not be determined</h3>
  <ul class="hostpkg-unknowns">
    {{#UNKNOWN}}<li><strong>{{SUBJECT}}</strong>: {{REASON}}</li>{{/UNKNOWN}}
  </ul>
</section>{{/UNKNOWNS}}
<section class="panel">
  <h3>Installed packages</h3>
  <p class="muted">{{PACKAGE_COUNT}} package(s), {{OUTDATED_COUNT}} with an update available, {{UNKNOWN_COUNT}} package(s) whose update status could not be determined.</p>
  {{#PACKAGES}}<div class="table-wrap"><table>
    <thead><tr><th>Package</th><th>Origin</th><th>Installed</th><th>Candidate</th><th>Status</th></tr></thead>
    <tbody>
    {{#PACKAGE}}<tr>
      <td class="mono">{{NAME}}</td>
      <td>{{#HAS_ORIGIN}}<code>{{ORIGIN}}</code>{{/HAS_ORIGIN}}{{#NO_ORIGIN}}<span class="muted">not reported</span>{{/NO_ORIGIN}}</td>
      <td class="mono">{{VERSION}}</td>
      <td class="mono">{{CANDIDATE}}</td>
      <td><span class="badge {{BADGE}}">{{STATUS}}</span>{{#HAS_DETAIL}}<div class="faint">{{DETAIL}}</div>{{/HAS_DETAIL}}</td>
    </tr>
    {{/PACKAGE}}</tbody>
  </table></div>{{/PACKAGES}}
  {{#NO_PACKAGES}}<p class="empty-state">No installed packages were read. This is not a claim that the host has none — see the evidence gaps above, if any.</p>{{/NO_PACKAGES}}
  {{#OUTDATED_VERBATIM}}<details><summary>pkg outdated output, verbatim</summary><pre>{{RAW_OUTDATED}}</pre></details>{{/OUTDATED_VERBATIM}}
</section>{{/READABLE}}
<section class="panel">
  <h3>Updating</h3>
  <p>Reading this page needs no privilege and changes nothing on any host. Nothing is updated on a schedule, no package is removed, and no catalogue update or upgrade is run from here. Base-system updates are outside this page. Applying an update needs a previewed plan, a typed confirmation phrase, root on the Comb and a fresh reading.</p>
</section>
</main>
{{>FOOTER}}
</body>
</html>
