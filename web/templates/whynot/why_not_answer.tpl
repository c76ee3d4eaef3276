{{%AUTOESCAPE context="HTML"}}<article class="whynot-answer" data-question="{{QUESTION}}" data-verdict="{{VERDICT}}">
  <h4 class="whynot-head"><span class="whynot-question">{{QUESTION}}</span> <span class="badge {{VERDICT}}">{{VERDICT}}</span> <span class="muted">({{SCOPE}})</span></h4>
  {{#BLOCKER}}<div class="whynot-blocker">
    <p><strong>[{{INVARIANT}}]</strong> {{DETAIL}}</p>
    {{#QUORUM}}<p class="whynot-quorum-box"><strong>Quorum arithmetic:</strong> {{ARITHMETIC}}</p>
    {{#VOTERS}}<details class="whynot-evidence"><summary>Voter-by-voter reachability</summary><ul>
      {{#ROW}}<li><strong>{{SOURCE}}</strong>: {{DETAIL}} {{#NEVER_OBSERVED}}<em>(not runtime-observed)</em>{{/NEVER_OBSERVED}}{{#OBSERVED}}<span class="muted">observed {{OBSERVED_AT}}</span>{{/OBSERVED}}</li>
      {{/ROW}}</ul></details>{{/VOTERS}}{{/QUORUM}}
    {{#EVIDENCE}}<details class="whynot-evidence"><summary>Evidence</summary><ul>
      {{#ROW}}<li><strong>{{SOURCE}}</strong>: {{DETAIL}} {{#NEVER_OBSERVED}}<em>(not runtime-observed)</em>{{/NEVER_OBSERVED}}{{#OBSERVED}}<span class="muted">observed {{OBSERVED_AT}}</span>{{/OBSERVED}}</li>
      {{/ROW}}</ul></details>{{/EVIDENCE}}
  </div>
  {{/BLOCKER}}{{#NO_BLOCKERS}}<p class="whynot-none">No blockers found within v1's observed scope.</p>{{/NO_BLOCKERS}}
  {{#REMEDY}}<p class="whynot-remedy">{{#PROVEN}}<span class="badge clear">proven</span>{{/PROVEN}}{{#PLAUSIBLE}}<span class="badge unknown">plausible</span>{{/PLAUSIBLE}} {{DETAIL}}</p>
  {{/REMEDY}}{{#CAVEATS}}<details class="whynot-caveats"><summary>Disclosed limitations</summary><ul>
    {{#ROW}}<li><strong>{{SOURCE}}</strong>: {{DETAIL}}{{#PERMANENT}} <em>(permanent, not runtime-observed)</em>{{/PERMANENT}}</li>
    {{/ROW}}</ul></details>{{/CAVEATS}}
</article>
