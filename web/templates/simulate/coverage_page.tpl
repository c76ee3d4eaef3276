{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel" id="coverage-scenarios">
  <h3>Failure scenarios</h3>
  <div class="table-wrap"><table class="coverage-table">
    <thead><tr><th>Kind</th><th>Target</th><th>Scenario</th><th>Status</th><th>Result</th></tr></thead>
    <tbody>
    {{#SCENARIO}}<tr data-kind="{{KIND}}" data-target="{{TARGET}}">
      <td><code>{{KIND}}</code></td><td><code>{{TARGET}}</code></td>
      <td>{{LABEL}}<div class="muted coverage-explanation">{{EXPLANATION}}</div></td>
      <td><span class="badge {{BADGE_CLASS}}">{{STATUS}}</span></td>
      <td class="nowrap">{{RESULT}}</td>
    </tr>
    {{/SCENARIO}}{{#NO_SCENARIOS}}<tr><td colspan="5" class="empty-state">No scenarios could be enumerated.</td></tr>{{/NO_SCENARIOS}}
    </tbody>
  </table></div>
</section>
<div class="coverage-lower">
<section class="panel" id="coverage-tally">
  <h3>Coverage tally</h3>
  <table class="coverage-tally">
    <tbody>
    {{#COUNT}}<tr><td><span class="badge {{BADGE_CLASS}}">{{STATUS}}</span></td><td class="coverage-count">{{COUNT}}</td></tr>
    {{/COUNT}}</tbody>
  </table>
  <p class="faint">A count of scenarios per status, not a percentage: the scenarios are not comparable units.</p>
</section>
<section class="panel" id="coverage-gaps">
  <h3>Known unmodeled failure classes</h3>
  <ul class="coverage-gaps">
  {{#GAP}}<li>{{TEXT}}</li>
  {{/GAP}}</ul>
</section>
</div>
</main>
{{>FOOTER}}
</body>
</html>
