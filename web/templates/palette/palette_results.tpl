{{%AUTOESCAPE context="HTML"}}{{#ACTIONS}}<div class="palette-group">Actions</div>
{{#ACTION}}<a class="palette-item" href="{{HREF}}"><span class="palette-label">{{LABEL}}</span><span class="palette-detail">{{DETAIL}}</span></a>
{{/ACTION}}{{/ACTIONS}}{{#RESULTS}}<div class="palette-group">Go to</div>
{{#RESULT}}<a class="palette-item" href="{{HREF}}"><span class="palette-label">{{LABEL}}</span><span class="palette-detail">{{DETAIL}}</span></a>
{{/RESULT}}{{/RESULTS}}{{#EMPTY}}<div class="palette-empty">Nothing matches &ldquo;{{QUERY}}&rdquo;.</div>{{/EMPTY}}
