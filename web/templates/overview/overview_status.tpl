{{%AUTOESCAPE context="HTML"}}<div class="ov-status{{#STALE}} is-stale{{/STALE}}" id="ov-status" hx-get="/overview/status" hx-trigger="every 10s [document.visibilityState === 'visible']" hx-select="#ov-status" hx-swap="outerHTML">
{{#STALE}}<span class="ov-stale-note">{{STALE_DETAIL}}</span>{{/STALE}}{{#METRIC}}<span class="ov-metric{{#WARN}} is-warn{{/WARN}}" title="{{DETAIL}}"><span class="ov-metric-label">{{LABEL}}</span> {{#KNOWN}}<b>{{VALUE}}</b>{{/KNOWN}}{{#UNKNOWN}}<span class="is-unknown">unknown</span>{{/UNKNOWN}}</span>
{{/METRIC}}</div>
