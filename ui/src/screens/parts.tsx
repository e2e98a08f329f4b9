// Small pieces the settings, tunnelling, phone and diagnostics screens share.
import { ArrowLeft } from 'lucide-preact';
import type { ComponentChildren } from 'preact';

import { t } from '../i18n';

export function Switch(props: { testid: string; on: boolean; label: string; disabled?: boolean; small?: boolean; onChange(on: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      class={props.small ? 'switch small' : 'switch'}
      aria-checked={props.on ? 'true' : 'false'}
      aria-label={props.label}
      data-testid={props.testid}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    />
  );
}

// A setting with its title, description and switch.
export function SwitchRow(props: { title: string; desc: string; testid: string; on: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <section class="glass row">
      <div class="row-text">
        <span class="row-label">{props.title}</span>
        <span class="row-desc">{props.desc}</span>
      </div>
      <Switch testid={props.testid} on={props.on} label={props.title} disabled={props.disabled} onChange={props.onChange} />
    </section>
  );
}

export function ModeButton(props: { active: boolean; testid: string; disabled?: boolean; onClick(): void; children: ComponentChildren }) {
  return (
    <button
      type="button"
      class={props.active ? 'mode-button active' : 'mode-button'}
      aria-pressed={props.active ? 'true' : 'false'}
      data-testid={props.testid}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

export function SubHeader(props: { title: string; backTestid: string; onBack(): void; children?: ComponentChildren }) {
  return (
    <div class="sub-header">
      <button type="button" class="back-button" data-testid={props.backTestid} aria-label={t('back')} title={t('back')} onClick={props.onBack}>
        <ArrowLeft size={16} aria-hidden="true" />
      </button>
      <h1 class="screen-title">{props.title}</h1>
      {props.children}
    </div>
  );
}
