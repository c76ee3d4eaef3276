{{%AUTOESCAPE context="HTML"}}{{#COPY}}<button type="button" class="copy-btn" data-copy="{{VALUE}}" aria-label="{{LABEL}}" title="{{LABEL}}">Copy<span class="copy-feedback"></span></button>{{/COPY}}
