// The tunnelling screen: where the rules come from, the mode, the service preset and the
// personal rules themselves.
import { Globe, Network, X } from 'lucide-preact';
import { useState } from 'preact/hooks';

import { tt } from '../i18n';
import { useStore } from '../lib/use-store';
import { TunnelRulesStore, type RuleTarget, type TunnelRule } from '../rules';
import { ModeButton, SubHeader, Switch } from './parts';

const TARGETS: readonly { id: RuleTarget; key: 'targetProxy' | 'targetDirect' | 'targetNoloc'; hook: string }[] = [
  { id: 'proxy', key: 'targetProxy', hook: 'proxy' },
  { id: 'direct', key: 'targetDirect', hook: 'direct' },
  { id: 'proxy-noloc', key: 'targetNoloc', hook: 'noloc' },
];

function SaveStatus({ status }: { status: string }) {
  return (
    <span class={`save-status ${status}`} data-testid="rules-save-status" data-status={status}>
      {status === 'saving' && (
        <>
          <span class="spinner small" aria-hidden="true" />
          {tt('saving')}
        </>
      )}
      {status === 'saved' && tt('saved')}
      {status === 'error' && tt('saveError')}
    </span>
  );
}

function RuleItem({ rule }: { rule: TunnelRule }) {
  const s = TunnelRulesStore.getState();
  return (
    <li
      class={rule.enabled ? 'rule-item' : 'rule-item dim'}
      data-testid="rule-item"
      data-value={rule.value}
      data-kind={rule.kind}
      data-target={rule.target}
      data-enabled={rule.enabled ? 'true' : 'false'}
    >
      <span class="rule-kind" aria-hidden="true">{rule.kind === 'ip' ? <Network size={14} /> : <Globe size={14} />}</span>
      <span class="rule-value mono" data-testid="rule-value" title={rule.value}>
        {rule.value}
      </span>
      <div class="mode-group small">
        {TARGETS.map((x) => (
          <ModeButton key={x.id} active={rule.target === x.id} testid={`rule-target-${x.hook}`} onClick={() => s.setRuleTarget(rule.id, x.id)}>
            {tt(x.key)}
          </ModeButton>
        ))}
      </div>
      <Switch small testid="rule-toggle" on={rule.enabled} label={rule.value} onChange={() => s.toggleRule(rule.id)} />
      <button type="button" class="icon-button" data-testid="rule-remove" aria-label={tt('confirmDelete')} title={tt('confirmDelete')} onClick={() => s.removeRule(rule.id)}>
        <X size={14} aria-hidden="true" />
      </button>
    </li>
  );
}

export function TunnelScreen(props: { onBack(): void }) {
  const st = useStore(TunnelRulesStore, (s) => s);
  const [input, setInput] = useState('');
  const [target, setTarget] = useState<RuleTarget>('proxy');
  const [confirming, setConfirming] = useState(false);
  const add = () => {
    st.addRule(input, target);
    setInput('');
  };
  const inert = !st.enabled;

  return (
    <div class="screen" data-screen="tunnel">
      <SubHeader title={tt('title')} backTestid="rules-back" onBack={props.onBack}>
        <SaveStatus status={st.saveStatus} />
      </SubHeader>
      {st.conflict && (
        <div class="notice amber" role="status">
          <span data-testid="rules-conflict">{tt('conflict')}</span>
          <button type="button" class="icon-button" data-testid="rules-conflict-close" aria-label={tt('cancel')} title={tt('cancel')} onClick={() => st.clearConflict()}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      <section class="glass block">
        <h2 class="block-title">{tt('sourceTitle')}</h2>
        <p class="row-desc">{tt('sourceDesc')}</p>
        <div class="choice-group">
          <ModeButton active={!st.enabled} testid="rules-source-server" onClick={() => st.setEnabled(false)}>
            <span class="row-label">{tt('modeServer')}</span>
            <span class="row-desc">{tt('modeServerDesc')}</span>
          </ModeButton>
          <ModeButton active={st.enabled} testid="rules-source-personal" onClick={() => st.setEnabled(true)}>
            <span class="row-label">{tt('modePersonal')}</span>
            <span class="row-desc">{tt('modePersonalDesc')}</span>
          </ModeButton>
        </div>
      </section>
      <fieldset class={inert ? 'plain-fieldset dim' : 'plain-fieldset'} disabled={inert} inert={inert}>
        <section class="glass block">
          <h2 class="block-title">{tt('mode')}</h2>
          <div class="choice-group">
            <ModeButton active={st.mode === 'full'} testid="rules-mode-full" onClick={() => st.setMode('full')}>
              <span class="row-label">{tt('modeFull')}</span>
              <span class="row-desc">{tt('modeFullDesc')}</span>
            </ModeButton>
            <ModeButton active={st.mode === 'selective'} testid="rules-mode-selective" onClick={() => st.setMode('selective')}>
              <span class="row-label">{tt('modeSelective')}</span>
              <span class="row-desc">{tt('modeSelectiveDesc')}</span>
            </ModeButton>
          </div>
        </section>
        <section class="glass block">
          <h2 class="block-title">{tt('preset')}</h2>
          <div class="row">
            <span class="row-label">{tt('presetOverlay')}</span>
            <Switch testid="rules-preset-switch" on={!st.ignorePreset} label={tt('presetOverlay')} onChange={(on) => st.setIgnorePreset(!on)} />
          </div>
          <p class="row-desc">{tt('presetOverlayDesc')}</p>
          <button type="button" class="btn-secondary" data-testid="rules-import" disabled={st.importing} onClick={() => void st.importPreset()}>
            {st.importing ? tt('importing') : tt('importPreset')}
          </button>
        </section>
        <section class="glass block">
          <div class="row">
            <h2 class="block-title">{`${tt('rules')} · ${st.rules.length}`}</h2>
            <button type="button" class="btn-secondary" data-testid="rules-reset" onClick={() => setConfirming(true)}>
              {tt('reset')}
            </button>
          </div>
          <input
            class="text-input mono rules-input"
            data-testid="rules-input"
            placeholder={tt('addPlaceholder')}
            title={tt('addPlaceholder')}
            value={input}
            onInput={(e) => setInput(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') add();
            }}
          />
          <div class="row">
            <div class="mode-group small">
              {TARGETS.map((x) => (
                <ModeButton key={x.id} active={target === x.id} testid={`rules-target-${x.hook}`} onClick={() => setTarget(x.id)}>
                  {tt(x.key)}
                </ModeButton>
              ))}
            </div>
            <button type="button" class="btn-secondary" data-testid="rules-add" onClick={add}>
              {tt('add')}
            </button>
          </div>
          {st.rules.length === 0 ? (
            <p class="row-desc">{tt('noRules')}</p>
          ) : (
            <ul class="rule-list">
              {st.rules.map((r) => (
                <RuleItem key={r.id} rule={r} />
              ))}
            </ul>
          )}
        </section>
      </fieldset>
      {confirming && (
        <div class="dialog-backdrop" onClick={() => setConfirming(false)}>
          <div class="dialog glass" role="dialog" aria-modal="true" aria-label={tt('reset')} onClick={(e) => e.stopPropagation()}>
            <h2 class="block-title">{tt('reset')}</h2>
            <p>{tt('resetConfirm')}</p>
            <div class="row">
              <button type="button" class="btn-secondary" data-testid="rules-reset-cancel" onClick={() => setConfirming(false)}>
                {tt('cancel')}
              </button>
              <button
                type="button"
                class="btn-primary"
                data-testid="rules-reset-confirm"
                onClick={() => {
                  setConfirming(false);
                  st.reset();
                }}
              >
                {tt('confirmDelete')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
