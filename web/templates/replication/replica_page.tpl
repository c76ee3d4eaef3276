{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#PAGE_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/PAGE_ERROR}}
<section class="panel replica-page" id="replica-page">
  <h3>Replica-backed resources</h3>
  {{#HAS_ROWS}}<div class="table-wrap"><table class="workload-table replica-table">
    <thead><tr><th><span class="visually-hidden">State</span></th><th>Cell</th><th>Owner</th><th>Replica</th><th>Verdict</th><th>Ends</th></tr></thead>
    <tbody>{{#ROW}}<tr class="replica-row" data-kind="{{KIND}}" data-id="{{ID}}" data-verdict="{{VERDICT}}">
      <td><span class="dot {{STATE}}" aria-hidden="true"></span></td>
      <td><span class="muted">{{KIND_LABEL}}</span> <a href="{{HREF}}">{{NAME}}</a> <code class="muted">{{ID}}</code></td>
      <td><code>{{OWNER}}</code></td>
      <td><code>{{REPLICA}}</code></td>
      <td><span class="badge {{STATE}}">{{VERDICT}}</span><p class="replica-explanation muted">{{EXPLANATION}}</p></td>
      <td><ul class="replica-ends">{{#OBSERVATION}}<li><code>{{NODE}}</code> <span class="muted">({{END}})</span>: {{#OBS_ERROR}}<span class="replica-error">unknown: {{ERROR}}</span>{{/OBS_ERROR}}{{#OBS_OK}}role {{ROLE}}, status {{STATUS}}, replication {{REPLICATION}}, dirty {{DIRTY}} - {{#OBSERVED}}Last updated <span class="replica-age" data-observed-at-unix="{{UNIX}}" title="{{AT}}">{{AGO}}</span>{{/OBSERVED}}{{#NOT_OBSERVED}}<span class="muted">not observed</span>{{/NOT_OBSERVED}}{{/OBS_OK}}</li>{{/OBSERVATION}}</ul></td>
    </tr>
    {{/ROW}}</tbody>
  </table></div>{{/HAS_ROWS}}
  {{#NO_ROWS}}<p class="muted"><em>No replica-backed resources are shown.</em></p>{{/NO_ROWS}}
  {{#HAS_UNPROTECTED}}<p class="muted replica-unprotected">{{UNPROTECTED}} Cell(s) have no HAST replica configured; Varnel makes no replica freshness or recovery-point claim for them.</p>{{/HAS_UNPROTECTED}}
  <p class="muted">Each row is both ends' own report at the moment this page was loaded; nothing is cached, and no age limit is applied.</p>
</section>
{{>AGE_SCRIPT}}
</main>
{{>FOOTER}}
</body>
</html>
