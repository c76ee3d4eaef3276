{{%AUTOESCAPE context="HTML"}}<section class="panel replica-freshness" id="replica-freshness" data-verdict="{{VERDICT}}">
  <h3>Replica freshness</h3>
  <p class="replica-verdict"><span class="badge {{STATE}}">{{VERDICT}}</span> {{EXPLANATION}}</p>
  {{#OBSERVATIONS}}<div class="table-wrap"><table class="workload-table replica-observations">
    <thead><tr><th>Comb</th><th>Role</th><th>Status</th><th>Replication</th><th>Dirty</th><th>Last updated</th></tr></thead>
    <tbody>{{#OBSERVATION}}<tr><td><code>{{NODE}}</code> <span class="muted replica-end">{{END}}</span></td>{{#OBS_ERROR}}<td colspan="5" class="replica-error"><span class="badge unknown">unknown</span> unknown: {{ERROR}}</td>{{/OBS_ERROR}}{{#OBS_OK}}<td>{{ROLE}}</td><td>{{STATUS}}</td><td>{{REPLICATION}}</td><td>{{DIRTY}}</td>{{#OBSERVED}}<td><span class="replica-age" data-observed-at-unix="{{UNIX}}">{{AGO}}</span><br><time class="muted replica-at" datetime="{{AT}}">{{AT}}</time></td>{{/OBSERVED}}{{#NOT_OBSERVED}}<td class="muted">not observed</td>{{/NOT_OBSERVED}}{{/OBS_OK}}</tr>
    {{/OBSERVATION}}</tbody>
  </table></div>
  <p class="muted">Each Comb reports its own end; no age limit is applied and the dirty count is shown, not judged.</p>{{/OBSERVATIONS}}
  {{>AGE_SCRIPT}}
</section>
