// One step of the plan dialog opened for editing: its title and instruction
// and the settings its tool takes (model, aspect, resolution and count or
// duration for media; the grid for a split; the file format for text).

import { useEffect, useState, type ReactNode } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { Select } from '../../components/Select';
import type { PlanStep } from '../documents';
import { FORMAT_CHOICES, mediaChoices, numberChoices, withModel, withValue, type Choice } from './planDialog';

export interface PlanStepEditorProps {
  step: PlanStep;
  models: readonly CatalogModel[];
  disabled: boolean;
  onChange(step: PlanStep): void;
}

const COUNTS = numberChoices(1, 4);
const GRID = numberChoices(1, 10);

function ChoiceField({ label, value, choices, disabled, onChange }: { label: string; value: string; choices: readonly Choice[]; disabled: boolean; onChange(value: string): void }) {
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <Select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value} disabled={c.disabled}>
            {c.label}
          </option>
        ))}
      </Select>
    </div>
  );
}

/** Any whole second from 1 to 60; the text may pass through other values while typed, the step takes only valid ones. */
function DurationField({ value, disabled, onChange }: { value: number; disabled: boolean; onChange(seconds: number): void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  return (
    <label className="field">
      <span className="field-label">视频时长（秒）</span>
      <input
        type="number"
        min={1}
        max={60}
        step={1}
        value={text}
        disabled={disabled}
        onChange={(e) => {
          setText(e.target.value);
          const seconds = Number(e.target.value);
          if (Number.isInteger(seconds) && seconds >= 1 && seconds <= 60) onChange(seconds);
        }}
        onBlur={() => setText(String(value))}
      />
    </label>
  );
}

export function PlanStepEditor({ step, models, disabled, onChange }: PlanStepEditorProps) {
  const set = <K extends keyof PlanStep>(key: K, value: PlanStep[K] | '') => onChange(withValue(step, key, value));
  let params: ReactNode = null;
  if (step.type === 'image' || step.type === 'video') {
    const media = mediaChoices(step, models);
    params = (
      <>
        <ChoiceField
          label="模型"
          value={step.model ?? ''}
          choices={media.models}
          disabled={disabled}
          onChange={(id) => {
            const model = models.find((m) => m.id === id);
            if (model) onChange(withModel(step, model));
          }}
        />
        <ChoiceField label="比例" value={step.aspect ?? ''} choices={media.aspects} disabled={disabled} onChange={(v) => set('aspect', v)} />
        <ChoiceField label="分辨率" value={step.resolution ?? ''} choices={media.resolutions} disabled={disabled} onChange={(v) => set('resolution', v)} />
        {step.type === 'image' ? (
          <ChoiceField label="图片数量" value={String(step.count ?? 1)} choices={COUNTS} disabled={disabled} onChange={(v) => set('count', Number(v))} />
        ) : media.durations ? (
          <ChoiceField label="视频时长（秒）" value={String(step.durationSeconds ?? 5)} choices={media.durations} disabled={disabled} onChange={(v) => set('durationSeconds', Number(v))} />
        ) : (
          <DurationField value={step.durationSeconds ?? 5} disabled={disabled} onChange={(v) => set('durationSeconds', v)} />
        )}
      </>
    );
  } else if (step.type === 'split') {
    params = (
      <>
        <ChoiceField label="切分行数" value={String(step.rows ?? 3)} choices={GRID} disabled={disabled} onChange={(v) => set('rows', Number(v))} />
        <ChoiceField label="切分列数" value={String(step.columns ?? 3)} choices={GRID} disabled={disabled} onChange={(v) => set('columns', Number(v))} />
      </>
    );
  } else {
    params = <ChoiceField label="文档格式" value={step.format ?? 'md'} choices={FORMAT_CHOICES} disabled={disabled} onChange={(v) => set('format', v as PlanStep['format'])} />;
  }
  return (
    <>
      <label className="field">
        <span className="field-label">步骤标题</span>
        <input value={step.title} maxLength={200} disabled={disabled} onChange={(e) => onChange({ ...step, title: e.target.value })} />
      </label>
      <label className="field">
        <span className="field-label">执行指令</span>
        <textarea rows={3} maxLength={16000} value={step.instruction} disabled={disabled} onChange={(e) => onChange({ ...step, instruction: e.target.value })} />
      </label>
      <div className="skill-plan-params">{params}</div>
    </>
  );
}
