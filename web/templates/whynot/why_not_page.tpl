{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div class="whynot-panels">
<section class="panel whynot-panel" id="whynot-cell">
  <h3>Cell (migrate / recoverable)</h3>
  <form method="get" action="/why-not" class="inline-form">
    <label for="whynot-cell-id" class="visually-hidden">Cell</label>
    {{#CELL_SELECT}}<select name="cell_id" id="whynot-cell-id" required><option value="">Choose a Cell</option>{{#OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/OPTION}}</select>{{/CELL_SELECT}}
    {{#CELL_TEXT}}<input type="text" name="cell_id" id="whynot-cell-id" required placeholder="vm-... or jail-..." value="{{CELL_ID}}">{{/CELL_TEXT}}
    <button class="btn" type="submit">Why not?</button>
  </form>
  {{#CELL_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/CELL_ERROR}}
  {{>CELL_MIGRATE}}
  {{>CELL_RECOVERABLE}}
</section>
<section class="panel whynot-panel" id="whynot-comb">
  <h3>Comb (reboot)</h3>
  <form method="get" action="/why-not" class="inline-form">
    <label for="whynot-node-id" class="visually-hidden">Comb</label>
    {{#NODE_SELECT}}<select name="node_id" id="whynot-node-id" required><option value="">Choose a node</option>{{#OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{VALUE}}</option>{{/OPTION}}</select>{{/NODE_SELECT}}
    {{#NODE_TEXT}}<input type="text" name="node_id" id="whynot-node-id" required placeholder="node id" value="{{NODE_ID}}">{{/NODE_TEXT}}
    <button class="btn" type="submit">Why not?</button>
  </form>
  {{#HIVE_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HIVE_ERROR}}
  {{>HIVE_REBOOT}}
</section>
<section class="panel whynot-panel" id="whynot-network">
  <h3>Network (connectivity)</h3>
  <form method="get" action="/why-not" class="inline-form">
    <label for="whynot-network-id" class="visually-hidden">Network</label>
    {{#NETWORK_SELECT}}<select name="network_id" id="whynot-network-id" required><option value="">Choose a network</option>{{#OPTION}}<option value="{{VALUE}}"{{#SELECTED}} selected{{/SELECTED}}>{{LABEL}}</option>{{/OPTION}}</select>{{/NETWORK_SELECT}}
    {{#NETWORK_TEXT}}<input type="text" name="network_id" id="whynot-network-id" required placeholder="network id" value="{{NETWORK_ID}}">{{/NETWORK_TEXT}}
    <button class="btn" type="submit">Why not?</button>
  </form>
  {{#NETWORK_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/NETWORK_ERROR}}
  {{>NETWORK_CONNECT}}
</section>
</div>
</main>
{{>FOOTER}}
</body>
</html>
