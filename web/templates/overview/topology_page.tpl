{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content topology" id="main-content">
{{>PAGE_HEADER}}
{{#HAS_LOAD_ERROR}}<div class="error-line" role="alert">Some topology data could not be loaded: {{LOAD_ERROR}}</div>{{/HAS_LOAD_ERROR}}
<div class="topo-summary">
  <span class="topo-figure"><b>{{NETWORK_COUNT}}</b> managed networks</span>
  <span class="topo-figure"><b>{{COMB_COUNT}}</b> Combs</span>
  <span class="topo-figure"><b>{{CELL_COUNT}}</b> Cells</span>
  <span class="topo-legend"><span class="badge healthy">Ready / up</span> <span class="badge warn">In progress</span> <span class="badge error">Error / down</span> <span class="badge unknown">Unknown</span></span>
</div>
<div class="topo-canvas">
<div class="topo-colony"><span class="topo-mark">V</span><span class="topo-colony-name">Varnel Colony</span><span class="muted">{{COMB_COUNT}} known Combs</span></div>
{{#NETWORK}}<section class="panel topo-network" data-network-id="{{NET_ID}}">
  <div class="topo-kicker">NETWORK</div>
  <h3>{{NET_NAME}}</h3>
  <div class="topo-net-meta muted"><span class="mono">{{NET_ID}}</span>{{#HAS_SUBNET}} &middot; <span class="mono">{{SUBNET}}</span>{{/HAS_SUBNET}} &middot; {{VLAN}}{{#HAS_BRIDGE}} &middot; Bridge <span class="mono">{{BRIDGE}}</span>{{/HAS_BRIDGE}} &middot; {{NET_CELLS}} attached Cell{{#PLURAL}}s{{/PLURAL}}</div>
  <div class="topo-combs">
  {{#COMB}}<div class="card topo-comb" data-node-id="{{COMB_ID}}">
    <div class="topo-comb-head"><a href="{{COMB_HREF}}">{{COMB_ID}}</a> <span class="badge {{BRIDGE_CLASS}}" title="{{BRIDGE_DETAIL}}">{{BRIDGE_LABEL}}</span></div>
    <div class="topo-cells">{{#CELL}}<a class="topo-cell" href="{{DETAIL_URL}}" title="{{KIND}} {{ID}} on {{NODE_ID}}"><span class="topo-cell-kind">{{KIND}}</span> <span class="topo-cell-name">{{NAME}}</span> <span class="badge {{PHASE_CLASS}}">{{PHASE_TEXT}}</span>{{#HAS_ADDRESS}} <span class="mono faint">{{ADDRESS}}</span>{{/HAS_ADDRESS}}</a>{{/CELL}}{{#NO_CELLS}}<span class="faint">No Cells on this network and Comb.</span>{{/NO_CELLS}}</div>
  </div>{{/COMB}}{{#NO_COMBS}}<p class="faint">No Comb bridge observations are available.</p>{{/NO_COMBS}}
  </div>
</section>
{{/NETWORK}}{{#NO_NETWORKS}}<section class="panel topo-empty">
  <h3>No managed networks</h3>
  <p class="muted">This Colony has no managed network yet; Cells attach to each Comb's default bridge until one is created.</p>
  <a class="btn btn-primary" href="/networks">Open Networks</a>
</section>{{/NO_NETWORKS}}
{{#UNASSIGNED}}<section class="panel topo-group topo-unassigned">
  <div class="topo-kicker">DEFAULT BRIDGE</div>
  <h3>Cells without a managed network <span class="muted">({{COUNT}})</span></h3>
  <div class="topo-cells">{{#CELL}}<div class="topo-cell"><a class="topo-cell-kind" href="{{NODE_HREF}}" title="{{KIND}} {{ID}} on {{NODE_ID}}">{{KIND}}</a> <a class="topo-cell-name" href="{{DETAIL_URL}}">{{NAME}}</a> <span class="badge {{PHASE_CLASS}}">{{PHASE_TEXT}}</span>{{#HAS_ADDRESS}} <span class="mono faint">{{ADDRESS}}</span>{{/HAS_ADDRESS}}</div>{{/CELL}}</div>
</section>{{/UNASSIGNED}}
{{#UNMAPPED}}<section class="panel topo-group topo-unmapped">
  <div class="topo-kicker">UNRESOLVED LINK</div>
  <h3>Cells with unavailable network records <span class="muted">({{COUNT}})</span></h3>
  <div class="topo-cells">{{#CELL}}<a class="topo-cell" href="{{DETAIL_URL}}" title="{{KIND}} {{ID}} on {{NODE_ID}}"><span class="topo-cell-kind">{{KIND}}</span> <span class="faint">{{NODE_ID}}</span> <span class="topo-cell-name">{{NAME}}</span> <span class="badge unknown">Network record unavailable</span></a>{{/CELL}}</div>
</section>{{/UNMAPPED}}
</div>
</main>
{{>FOOTER}}
</body>
</html>
