{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel">
  <form method="get" action="/trace" class="trace-form">
    <div class="form-grid">
      <div class="form-row"><label for="trace-cell" title="The VM Cell whose traffic is traced">Cell</label>
        {{#CELL_SELECT}}<select id="trace-cell" name="cell_id" required title="The VM Cell whose traffic is traced"><option value="">Choose a VM Cell</option>{{#CELL}}<option value="{{ID}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/CELL}}</select>{{/CELL_SELECT}}
        {{#CELL_TEXT}}<input id="trace-cell" type="text" name="cell_id" required placeholder="Cell ID" value="{{CELL_ID}}" title="The VM Cell whose traffic is traced">{{/CELL_TEXT}}</div>
      <div class="form-row"><label for="trace-destination" title="Where the traffic goes: a host name or an IPv4 address">Destination</label>
        <input id="trace-destination" type="text" name="destination" required placeholder="host or IPv4 address" value="{{DESTINATION}}" title="Where the traffic goes: a host name or an IPv4 address"></div>
      <div class="form-row"><label for="trace-protocol" title="Narrows the question to one protocol; unspecified asks about any">Protocol</label>
        <select id="trace-protocol" name="protocol" title="Narrows the question to one protocol; unspecified asks about any">{{#PROTOCOL}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/PROTOCOL}}</select></div>
      <div class="form-row"><label for="trace-port" title="Relevant only for TCP and UDP, and only where it changes which firewall rule applies">Destination port</label>
        <input id="trace-port" type="number" name="port" min="1" max="65535" placeholder="optional" value="{{PORT}}" title="Relevant only for TCP and UDP, and only where it changes which firewall rule applies"></div>
    </div>
    <div class="form-actions"><button type="submit" class="btn btn-primary">Trace path</button></div>
  </form>
</section>
{{#HAS_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{#RESULT}}<section class="panel trace-result" data-trace-status="{{STATUS_CLASS}}">
  <div class="colony-update-head"><h3>{{CELL_NAME}} to {{DESTINATION}}</h3><span class="badge {{STATUS_CLASS}}">{{STATUS}}</span></div>
  <p>{{SUMMARY}}</p>
  <p class="muted">Owner Comb: {{OWNER}}{{#HAS_NETWORK}} &middot; Managed network: {{NETWORK}}{{/HAS_NETWORK}}</p>
  <div class="table-wrap"><table class="trace-table">
    <thead><tr><th>Layer</th><th>Status</th><th>Finding</th><th>Evidence</th><th>Explanation</th></tr></thead>
    <tbody>
    {{#STEP}}<tr><td>{{STAGE}}</td><td><span class="badge {{STATUS_CLASS}}">{{STATUS}}</span></td><td>{{SUMMARY}}</td><td><code>{{EVIDENCE}}</code></td><td>{{EXPLANATION}}</td></tr>
    {{/STEP}}{{#NO_STEPS}}<tr><td colspan="5" class="empty-state">keeperd reported no layer for this path.</td></tr>{{/NO_STEPS}}
    </tbody>
  </table></div>
  <p class="faint">This result combines observations taken one after another rather than one atomic snapshot. A clear result means no blocker was found within the observed scope. The destination was not contacted.</p>
</section>{{/RESULT}}
</main>
{{>FOOTER}}
</body>
</html>
