{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<p><a href="/machine">Back to Machine Configuration</a></p>
<section class="panel provenance-summary" id="provenance-summary">
  <form method="get" action="/machine/why-is-this-set" class="provenance-pick">
    <label for="provenance-field">Setting</label>
    <select id="provenance-field" name="field">
      {{#OPTION}}<option value="{{OPTION_FIELD}}"{{#SELECTED}} selected{{/SELECTED}}>{{OPTION_LABEL}}</option>{{/OPTION}}
    </select>
    <button class="btn btn-secondary" type="submit">Show history</button>
  </form>
  <h3>{{LABEL}}</h3>
  <p>Saved value: <code id="provenance-value">{{VALUE}}</code></p>
  <p class="muted">An unset field may still take an effective default or startup-flag value. This page shows saved configuration, not a complete runtime-resolution trace.</p>
  {{#UNKNOWN}}<div class="provenance-warning" role="note">{{FRESHNESS}}</div>{{/UNKNOWN}}
  {{#KNOWN}}<div class="provenance-warning" role="note">{{FRESHNESS}}</div>
  <p>Latest origin: <strong>{{ORIGIN}}</strong>{{#HAS_CHANGED_AT}} · {{CHANGED_AT}}{{/HAS_CHANGED_AT}}</p>
  <p>Rationale: {{#HAS_RATIONALE}}{{RATIONALE}}{{/HAS_RATIONALE}}{{#NO_RATIONALE}}<span class="provenance-warning-inline">No rationale was recorded for the latest change.</span>{{/NO_RATIONALE}}</p>
  <p>Evidence: {{#HAS_EVIDENCE}}{{EVIDENCE}}{{/HAS_EVIDENCE}}{{#NO_EVIDENCE}}<span class="muted">No evidence reference was recorded. Linked evidence is not automatically revalidated.</span>{{/NO_EVIDENCE}}</p>{{/KNOWN}}
</section>
<section class="panel">
  <h3>What depends on it</h3>
  <p>{{DEPENDENCY}}</p>
  <ul class="provenance-dependents">
    {{#DEPENDENTS}}<li>{{DEPENDENT}}</li>{{/DEPENDENTS}}
  </ul>
  <p class="muted">Dependents are matched from the current resource inventory where the data model permits. This is not a complete physical dependency graph.</p>
</section>
<section class="panel">
  <h3>Change history</h3>
  <div class="table-wrap">
  <table class="provenance-table">
    <thead><tr><th>When</th><th>Origin</th><th>Previous</th><th>Current</th><th>Rationale</th><th>Evidence</th></tr></thead>
    <tbody id="provenance-rows">
    {{#CHANGE}}<tr>
      <td class="nowrap">{{CHANGED_AT}}{{#STALE}} <span class="badge warn">Review due</span>{{/STALE}}</td>
      <td>{{ORIGIN}}{{#ATTESTED}} <span class="badge not-applicable">Retrospective attestation</span>{{/ATTESTED}}</td>
      <td><code>{{PREVIOUS}}</code></td>
      <td><code>{{CURRENT}}</code></td>
      <td>{{#HAS_RATIONALE}}{{RATIONALE}}{{/HAS_RATIONALE}}{{#NO_RATIONALE}}<em class="muted">not recorded</em>{{/NO_RATIONALE}}</td>
      <td>{{#HAS_EVIDENCE}}{{EVIDENCE}}{{/HAS_EVIDENCE}}{{#NO_EVIDENCE}}<em class="muted">none</em>{{/NO_EVIDENCE}}</td>
    </tr>{{/CHANGE}}
    {{#NO_HISTORY}}<tr><td colspan="6" class="empty-state">No recorded changes for this setting.</td></tr>{{/NO_HISTORY}}
    </tbody>
  </table>
  </div>
  <p class="muted">History is local to this Comb. Values predating the feature are not reconstructed from Raft logs, config files, or Git blame. Secret values remain redacted.</p>
</section>
<details class="panel provenance-attest">
  <summary>Add a retrospective explanation for the current value</summary>
  <p>This records your current understanding now. It does not reconstruct who set the value or when, and it does not change the setting.</p>
  <form method="post" action="/machine/why-is-this-set">
    <input type="hidden" name="field" value="{{FIELD}}">
    <div class="form-row"><label for="attest-origin">Origin</label>
      <select id="attest-origin" name="change_origin" required>
        <option value="">Choose an origin</option>
        <option value="default">Default</option>
        <option value="operator">Operator change</option>
        <option value="migration">Migration</option>
        <option value="incident">Incident</option>
        <option value="automation">Automation</option>
      </select></div>
    <div class="form-row"><label for="attest-rationale">Rationale</label>
      <textarea id="attest-rationale" name="change_rationale" rows="3" maxlength="2048" required></textarea></div>
    <div class="form-row"><label for="attest-evidence">Evidence (a link or reference, optional)</label>
      <input id="attest-evidence" name="change_evidence" type="text" maxlength="2048"></div>
    <button class="btn btn-primary" type="submit">Record attestation</button>
  </form>
</details>
</main>
{{>FOOTER}}
</body>
</html>
