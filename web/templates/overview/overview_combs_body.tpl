{{%AUTOESCAPE context="HTML"}}<div class="ov-combs-body" id="ov-combs-body" data-view="{{VIEW}}" hx-get="/overview/combs?view={{VIEW}}" hx-trigger="every 10s [document.visibilityState === 'visible']" hx-select="#ov-combs-body" hx-swap="outerHTML">
{{#TABLE}}<div class="table-wrap"><table class="ov-table">
<thead><tr><th>Comb</th><th>Role</th><th>CPU</th><th>Memory</th><th>ZFS pool</th><th>Cells</th><th>Uptime</th></tr></thead>
<tbody>
{{#ROW}}<tr data-node-id="{{NODE_ID}}" data-state="{{STATE}}">
<td><a class="ov-comb" href="{{HREF}}" title="{{STATE}}: {{STATE_DETAIL}}"><span class="dot {{STATE}}"></span> {{NODE_ID}}</a>{{#CAUSE}}
<div class="ov-cause" data-cause-state="{{CAUSE_STATE}}"><span class="badge {{CAUSE_BADGE}}">{{CAUSE_LABEL}}</span> {{CAUSE_HEADLINE}} <a href="{{HREF}}/evidence">full evidence</a></div>{{/CAUSE}}</td>
<td><span class="ov-role{{#LEADER}} is-leader{{/LEADER}}">{{ROLE}}</span>{{#SUFFRAGE}} <span class="badge suffrage" title="Raft membership, not a health verdict">{{SUFFRAGE_TEXT}}</span>{{/SUFFRAGE}}{{#DIGEST}} <span class="badge {{DIGEST_CLASS}}" title="{{DIGEST_DETAIL}}">{{DIGEST_LABEL}}</span>{{/DIGEST}}</td>
<td>{{>CPU}}</td>
<td>{{>MEMORY}}</td>
<td>{{>ZFS}}</td>
<td><span class="ov-cell-count">{{CELL_COUNT}}</span>{{#CELL}} <a class="ov-cell-link{{#STOPPED}} is-stopped{{/STOPPED}}" href="{{CELL_HREF}}" title="{{CELL_KIND}} {{CELL_ID}}{{#STOPPED}} (stopped){{/STOPPED}}">{{CELL_ID}}</a>{{/CELL}}</td>
<td>{{#UPTIME_KNOWN}}{{UPTIME}}{{/UPTIME_KNOWN}}{{#UPTIME_UNKNOWN}}<span class="is-unknown" title="{{UPTIME_DETAIL}}">unknown</span>{{/UPTIME_UNKNOWN}}</td>
</tr>
{{/ROW}}{{#NO_COMBS}}<tr><td colspan="7" class="empty-state">No Combs are known to this frontend.</td></tr>{{/NO_COMBS}}
</tbody></table></div>{{/TABLE}}
{{#CARDS}}<div class="ov-cards">
{{#CARD}}<article class="card ov-card{{#IS_WARN}} is-warn{{/IS_WARN}}{{#IS_CRITICAL}} is-critical{{/IS_CRITICAL}}" data-node-id="{{NODE_ID}}" data-state="{{STATE}}">
<header class="ov-card-head"><span class="dot {{STATE}}" title="{{STATE}}: {{STATE_DETAIL}}"></span> <a href="{{HREF}}">{{NODE_ID}}</a>{{#LEADER}} <span class="badge leader">Leader</span>{{/LEADER}}</header>
<div class="ov-card-os">{{#OS_KNOWN}}{{OS}}{{#UP}} &middot; up {{UPTIME}}{{/UP}}{{/OS_KNOWN}}{{#OS_UNKNOWN}}<span class="is-unknown" title="{{OS_DETAIL}}">base system unknown</span>{{/OS_UNKNOWN}}</div>
<div class="ov-card-meters">{{>CPU}}{{>MEMORY}}{{>ZFS}}</div>
<div class="ov-chips">{{#CELL}}<a class="ov-chip{{#STOPPED}} is-stopped{{/STOPPED}}" href="{{CELL_HREF}}" title="{{CELL_KIND}} {{CELL_ID}}{{#STOPPED}} (stopped){{/STOPPED}}">{{CELL_ID}}</a>{{/CELL}}{{#NO_CELLS}}<span class="faint">No Cells</span>{{/NO_CELLS}}</div>
</article>
{{/CARD}}{{#NO_COMBS}}<p class="empty-state">No Combs are known to this frontend.</p>{{/NO_COMBS}}
</div>{{/CARDS}}
{{#MATRIX}}<div class="table-wrap"><table class="ov-matrix">
<thead><tr><th>Comb</th>{{#HEAD}}<th>{{NAME}}</th>{{/HEAD}}</tr></thead>
<tbody>
{{#MROW}}<tr data-node-id="{{NODE_ID}}" data-state="{{STATE}}"><td><a href="{{HREF}}">{{NODE_ID}}</a>{{#LEADER}} <span class="badge leader">Leader</span>{{/LEADER}}</td>{{#CHECK}}<td class="ov-check"><span class="dot ov-dot-lg {{CHECK_STATE}}" title="{{TIP}}"></span></td>{{/CHECK}}</tr>
{{/MROW}}{{#NO_COMBS}}<tr><td colspan="{{COLUMNS}}" class="empty-state">No Combs are known to this frontend.</td></tr>{{/NO_COMBS}}
</tbody></table></div>
<div class="ov-legend">{{#LEGEND}}<span class="ov-legend-item"><span class="dot {{STATE}}"></span> {{LABEL}}</span>{{/LEGEND}}</div>{{/MATRIX}}
</div>
