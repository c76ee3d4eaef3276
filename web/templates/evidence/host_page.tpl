{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content" data-node-id="{{NODE_ID}}">
{{>PAGE_HEADER}}
{{#HAS_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>{{/HAS_ERROR}}
{{#STATS_ERROR}}<div class="error-line">{{TEXT}}</div>{{/STATS_ERROR}}
<div class="host-panels">
  <section class="panel">
    <h3>CPU load</h3>
    <div class="host-figure">{{LOAD1}}</div>
    <div class="muted">{{CORES}} &middot; 1 minute average</div>
    <div class="faint">5 min {{LOAD5}} &middot; 15 min {{LOAD15}}</div>
  </section>
  <section class="panel">
    <h3>Memory used</h3>
    <div class="host-figure">{{MEM_PCT}}%</div>
    <div class="muted">{{MEM_FREE}} free of {{MEM_TOTAL}}</div>
  </section>
  <section class="panel">
    <h3>Packet filter</h3>
    <div class="host-figure">{{#PF_ENABLED}}<span class="badge ready">Enabled</span>{{/PF_ENABLED}}{{#PF_DISABLED}}<span class="badge error">Disabled</span>{{/PF_DISABLED}}</div>
    <div class="muted">{{PF_STATES}} &middot; {{PF_MATCHES}}</div>
  </section>
</div>
<section class="panel">
  <h3>ZFS Pools</h3>
  <div class="table-wrap"><table>
    <thead><tr><th>Name</th><th>Size</th><th>Allocated</th><th>Free</th><th>Capacity</th><th>Health</th></tr></thead>
    <tbody>
    {{#POOL}}<tr><td>{{NAME}}</td><td>{{SIZE}}</td><td>{{ALLOC}}</td><td>{{FREE}}</td><td>{{CAPACITY}}%</td><td class="{{HEALTH_CLASS}}">{{HEALTH}}</td></tr>
    {{/POOL}}{{#NO_POOLS}}<tr><td colspan="6" class="empty-state">No pools</td></tr>{{/NO_POOLS}}
    </tbody>
  </table></div>
</section>
<section class="panel">
  <h3>Disks</h3>
  <div class="table-wrap"><table>
    <thead><tr><th>Name</th><th>Model</th><th>Serial</th><th>Health</th></tr></thead>
    <tbody>
    {{#DISK}}<tr><td>{{NAME}}</td><td>{{MODEL}}</td><td>{{SERIAL}}</td><td class="{{HEALTH_CLASS}}"{{#HAS_TITLE}} title="{{HEALTH_TITLE}}"{{/HAS_TITLE}}>{{HEALTH}}</td></tr>
    {{/DISK}}{{#NO_DISKS}}<tr><td colspan="4" class="empty-state">No disks</td></tr>{{/NO_DISKS}}
    </tbody>
  </table></div>
</section>
<section class="panel">
  <h3>Network</h3>
  <div class="table-wrap"><table>
    <thead><tr><th>Interface</th><th>Received</th><th>Transmitted</th><th>Status</th></tr></thead>
    <tbody>
    {{#IFACE}}<tr><td>{{NAME}}</td><td>{{RX}}</td><td>{{TX}}</td><td><span class="badge {{STATUS}}">{{STATUS}}</span></td></tr>
    {{/IFACE}}{{#NO_IFACES}}<tr><td colspan="4" class="empty-state">No interfaces</td></tr>{{/NO_IFACES}}
    </tbody>
  </table></div>
  <p class="faint">Received and transmitted are cumulative counters since boot, not a live rate.</p>
</section>
</main>
{{>FOOTER}}
</body>
</html>
