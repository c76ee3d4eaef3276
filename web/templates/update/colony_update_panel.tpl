{{%AUTOESCAPE context="HTML"}}<section class="panel colony-update-panel" id="colony-update-panel" data-observed="{{OBSERVED}}" hx-get="/colony-update/panel" hx-trigger="every 4s" hx-swap="outerHTML" hx-sync="this:drop">
{{#HAS_ACTION_ERROR}}<div class="error-line" role="alert" data-banner="action-error"><strong>The request could not be delivered.</strong> {{ACTION_ERROR}}. This is not a refusal: nothing says the update system saw it. The panel below is re-read on its own.</div>{{/HAS_ACTION_ERROR}}
{{#REFUSED}}<div class="error-line" role="alert" data-banner="refused"><strong>Refused by the server, not by this page.</strong> {{REFUSAL}}{{#HAS_HOLDER}}<div>Already holding the Colony-wide update: <code>{{HOLDER}}</code></div>{{/HAS_HOLDER}}<div class="faint">The greyed-out controls on this page neither caused this refusal nor would have prevented it.</div></div>{{/REFUSED}}
{{#HAS_REQUESTED}}<div class="colony-update-echo" data-banner="requested">You asked to update <code>{{REQUESTED}}</code>. This is your request as sent, not a statement that <code>{{REQUESTED}}</code> is the Comb being updated.</div>{{/HAS_REQUESTED}}
<div class="colony-update-head"><h3>Colony update</h3><span class="badge {{PHASE_CLASS}}" data-phase="{{PHASE}}">{{PHASE_LABEL}}</span></div>
<p class="colony-update-enforced" data-enforced="{{ENFORCED}}">{{ENFORCED_HEADLINE}}</p>
{{#UNOBSERVED}}<div class="colony-update-unobserved" role="status"><strong>Unobserved.</strong> {{UNAVAILABLE_REASON}}<div>Nothing was read: this is neither good nor bad evidence about any Comb.</div><div class="faint">{{NOMINATED_DETAIL}}</div></div>{{/UNOBSERVED}}
{{#HAS_CONTRADICTION}}<div class="error-line" role="alert">{{CONTRADICTION}}</div>{{/HAS_CONTRADICTION}}
{{#HAS_DETAIL}}<p>{{DETAIL}}</p>{{/HAS_DETAIL}}
{{#HAS_ENFORCED_DETAIL}}<p class="muted"><strong>Single-flight enforcement:</strong> {{ENFORCED_DETAIL}}</p>{{/HAS_ENFORCED_DETAIL}}
{{#HAS_SF_HOLDER}}<p class="muted">Holding the Colony-wide update: <code>{{SINGLE_FLIGHT_HOLDER}}</code></p>{{/HAS_SF_HOLDER}}
{{#OPERATION}}<dl class="detail-grid colony-update-op">
  <dt>Operation</dt><dd><code>{{OPERATION_ID}}</code></dd>
  {{#HAS_REQUESTED_BY}}<dt>Requested by</dt><dd>{{REQUESTED_BY}}</dd>{{/HAS_REQUESTED_BY}}
  {{#HAS_STARTED_AT}}<dt>Started</dt><dd>{{STARTED_AT}}</dd>{{/HAS_STARTED_AT}}
  <dt>Phase</dt><dd><span class="badge {{PHASE_CLASS}}">{{PHASE_LABEL}}</span></dd>
</dl>{{/OPERATION}}
{{#NOMINATED}}<p>On offer now: <code>{{NOMINATED_NODE_ID}}</code> <span class="muted">{{NOMINATED_DETAIL}}</span></p>{{/NOMINATED}}
{{#NONE_ON_OFFER}}<p>No Comb is on offer right now. <span class="muted">{{NONE_ON_OFFER_DETAIL}}</span></p>{{/NONE_ON_OFFER}}
{{#HAS_STEPS}}<ol class="colony-update-steps">{{/HAS_STEPS}}{{#STEP}}
  <li><div><strong>{{NAME}}</strong> <span class="badge {{OUTCOME_CLASS}}">{{OUTCOME_LABEL}}</span></div>
    <div>{{DETAIL}}</div>
    {{#HAS_EVIDENCE}}<div class="muted">Evidence: <code>{{EVIDENCE}}</code></div>{{/HAS_EVIDENCE}}
    {{#HAS_OBSERVED_AT}}<div class="faint">Observed at {{OBSERVED_AT}}</div>{{/HAS_OBSERVED_AT}}{{#NO_OBSERVED_AT}}<div class="faint">The system reported no time for this step.</div>{{/NO_OBSERVED_AT}}
  </li>{{/STEP}}{{#HAS_STEPS}}
</ol>{{/HAS_STEPS}}
{{#NO_STEPS}}<p class="muted">The update system reported this operation but no readable steps for it.</p>{{/NO_STEPS}}
<p class="faint">This panel re-reads the update system every four seconds.</p>
</section>
