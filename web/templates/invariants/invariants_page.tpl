{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel invariants-live" id="invariants-live">
  <h3>Live-evaluated invariants</h3>
  <p class="muted">Each rule below is evaluated afresh on every load of this page from live state; no history of earlier results is kept.</p>
  {{#LIVE}}<article class="invariant" data-invariant="{{NAME}}" data-scope="{{SCOPE}}" data-result="{{RESULT}}">
    <h4 class="invariant-head"><span class="invariant-name">{{NAME}}</span> <span class="badge {{RESULT}}">{{RESULT}}</span> <span class="muted">({{SCOPE}})</span></h4>
    <p class="invariant-explanation">{{EXPLANATION}}</p>
    {{#HAS_EVIDENCE}}<details class="invariant-evidence">
      <summary>Evidence</summary>
      <ul>
      {{#EVIDENCE}}<li><strong>{{SOURCE}}</strong>: {{DETAIL}} {{#NEVER_OBSERVED}}<em>(not runtime-observed)</em>{{/NEVER_OBSERVED}}{{#OBSERVED}}<span class="muted">observed {{OBSERVED_AT}}</span>{{/OBSERVED}}</li>
      {{/EVIDENCE}}</ul>
    </details>{{/HAS_EVIDENCE}}
  </article>
  {{/LIVE}}{{#NO_LIVE}}<p class="muted"><em>No live-evaluated invariants</em></p>{{/NO_LIVE}}
</section>
<section class="panel invariants-structural" id="invariants-structural">
  <h3>Structural guarantees</h3>
  <p class="muted">These hold by construction and are verified by code review and regression tests; they are not checked against the current run-time state.</p>
  {{#STRUCTURAL}}<article class="invariant" data-invariant="{{NAME}}" data-scope="{{SCOPE}}" data-result="{{RESULT}}">
    <h4 class="invariant-head"><span class="invariant-name">{{NAME}}</span> <span class="badge {{RESULT}}">{{RESULT}}</span> <span class="muted">({{SCOPE}})</span></h4>
    <p class="invariant-explanation">{{EXPLANATION}}</p>
    {{#EVIDENCE}}<p class="muted invariant-structural-row"><strong>{{SOURCE}}</strong>: {{DETAIL}}{{#NEVER_OBSERVED}} <em>(not runtime-observed)</em>{{/NEVER_OBSERVED}}</p>
    {{/EVIDENCE}}
  </article>
  {{/STRUCTURAL}}
</section>
</main>
{{>FOOTER}}
</body>
</html>
