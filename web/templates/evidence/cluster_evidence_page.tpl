{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content" data-node-id="{{NODE_ID}}">
{{>PAGE_HEADER}}
<p class="muted">This page shows fresh observations of this Comb and the verdict derived from them, gathered for this request. It is read-only.</p>
<section class="panel evidence-verdict">
  <h3>Health verdict</h3>
  <div class="evidence-verdict-line">
    <span class="badge {{HEALTH_STATUS}}">{{HEALTH_STATUS}}</span>
    {{#IS_LEADER}}<span class="badge leader">Colony leader</span>{{/IS_LEADER}}
    {{#HAS_SUFFRAGE}}<span class="badge suffrage">{{SUFFRAGE}}</span>{{/HAS_SUFFRAGE}}
    <span>{{HEALTH_EXPLANATION}}</span>
  </div>
  <div class="evidence-actions">
    <a class="btn" href="{{HOST_HREF}}">Host details</a>
    <a class="btn btn-secondary" href="{{WHY_NOT_HREF}}">Why not?</a>
  </div>
</section>
<section class="panel" id="comb-causes" data-evidence-state="{{CAUSE_STATE}}">
  <div class="evidence-head">
    <h3>Why this Comb is in this state</h3>
    <span class="badge {{CAUSE_BADGE_CLASS}}">overall: {{CAUSE_BADGE_LABEL}}</span>
  </div>
  <p class="evidence-headline">{{CAUSE_HEADLINE}}</p>
  <p class="faint">Every row is either a real observation or an explicit gap in what can be observed. "not observed" is never treated as healthy, and it is never given invented error text.</p>
  <div class="table-wrap"><table class="evidence-causes">
    <thead><tr><th>State</th><th>Source</th><th>What is wrong</th><th>Affected resource</th><th>Observed</th><th>Staleness</th></tr></thead>
    <tbody>
    {{#CAUSE}}<tr data-cause-state="{{STATE}}">
      <td><span class="badge {{BADGE_CLASS}}">{{BADGE_LABEL}}</span><div class="faint">{{STATE}}</div></td>
      <td><code>{{SOURCE}}</code></td>
      <td><div class="evidence-summary">{{SUMMARY}}</div><div>{{DETAIL}}</div>{{#HAS_RELATED}}<div class="muted">Also concerns: {{RELATED}}</div>{{/HAS_RELATED}}{{#HAS_WRITTEN}}<div class="faint">Timestamp: {{WRITTEN}}</div>{{/HAS_WRITTEN}}</td>
      <td>{{#HAS_RESOURCE}}{{RESOURCE}}{{/HAS_RESOURCE}}{{#COMB_LEVEL}}<span class="muted">Comb-level - not tied to one resource</span>{{/COMB_LEVEL}}{{#RESOURCE_LINK}}<div><a href="{{HREF}}">Open this {{KIND}}</a></div>{{/RESOURCE_LINK}}</td>
      <td>{{OBSERVED}}<div class="faint">{{AGE}}</div></td>
      <td>{{#STALE}}<span class="badge stale">stale</span> {{STALE_NOTE}}{{/STALE}}{{#NOT_STALE}}{{STALENESS}}{{/NOT_STALE}}</td>
    </tr>
    {{/CAUSE}}{{#NO_CAUSES}}<tr><td colspan="6" class="empty-state">No cause and no evidence gap was reported for this Comb. That is not the same as healthy: read the observed signals below.</td></tr>{{/NO_CAUSES}}
    </tbody>
  </table></div>
</section>
<section class="panel">
  <h3>Observed signals</h3>
  <div class="table-wrap"><table>
    <thead><tr><th>Source</th><th>Value</th><th>Detail</th><th>Observed</th></tr></thead>
    <tbody>
    {{#OBSERVATION}}<tr><td><code>{{SOURCE}}</code></td><td>{{VALUE}}</td><td>{{DETAIL}}</td><td>{{OBSERVED_AT}}</td></tr>
    {{/OBSERVATION}}{{#NO_OBSERVATIONS}}<tr><td colspan="4" class="empty-state">No health observations were returned.</td></tr>{{/NO_OBSERVATIONS}}
    </tbody>
  </table></div>
</section>
<section class="panel">
  <h3>Host evidence</h3>
  {{#REACHABLE}}<div class="evidence-gauges">{{>CPU_GAUGE}}{{>MEM_GAUGE}}</div>
  <dl class="detail-grid">
    <dt>Manager reachability</dt><dd><span class="badge ready">Reachable</span>{{#NOT_ITS_OWN}} <span class="muted">answered by this frontend's own keeperd, not by this Comb's</span>{{/NOT_ITS_OWN}}</dd>
    <dt>ZFS pools</dt><dd><span class="badge {{POOLS_CLASS}}">{{POOLS_LABEL}}</span>{{#HAS_ZFS}} <span class="muted">fullest: {{ZFS_FULLEST}}</span>{{/HAS_ZFS}}</dd>
    <dt>Packet filter</dt><dd><span class="badge {{PF_CLASS}}">{{PF_LABEL}}</span></dd>
  </dl>{{/REACHABLE}}
  {{#UNREACHABLE}}<div class="error-line">Manager reachability failed: {{HOST_ERROR}}</div>{{/UNREACHABLE}}
  <dl class="detail-grid evidence-digest">
    <dt>State digest</dt><dd><span class="badge {{DIGEST_CLASS}}">{{DIGEST_LABEL}}</span> <span class="muted">{{DIGEST_DETAIL}}</span>{{#HAS_DIGEST}}<div class="faint"><code class="evidence-digest-value">{{DIGEST}}</code> at applied index {{APPLIED_INDEX}}</div>{{/HAS_DIGEST}}</dd>
  </dl>
</section>
</main>
{{>FOOTER}}
</body>
</html>
