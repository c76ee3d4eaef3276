{{%AUTOESCAPE context="HTML"}}<div class="gauge" data-state="{{STATE}}">
  <svg class="gauge-svg" viewBox="0 0 40 40" role="img" aria-label="{{LABEL}}: {{#NO_DATA}}no data{{/NO_DATA}}{{#HAS_DATA}}{{PERCENT}} percent{{/HAS_DATA}}">
    <circle class="gauge-track" cx="20" cy="20" r="16"></circle>
    {{#HAS_DATA}}<circle class="gauge-fill gauge-fill-{{STATE}}" cx="20" cy="20" r="16" stroke-dasharray="{{DASH}}" stroke-dashoffset="{{DASH_OFFSET}}" transform="rotate(-90 20 20)"></circle>{{/HAS_DATA}}
    <text class="gauge-value" x="20" y="24">{{#NO_DATA}}-{{/NO_DATA}}{{#HAS_DATA}}{{PERCENT}}{{/HAS_DATA}}</text>
  </svg>
  <div class="gauge-caption"><span class="gauge-label">{{LABEL}}</span>{{#DETAIL}}<span class="evidence-note">{{DETAIL}}</span>{{/DETAIL}}</div>
</div>
