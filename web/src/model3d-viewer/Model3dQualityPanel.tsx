// "模型质量": refines a white model on this computer and saves the result as
// a new model linked to its source, without a new hosted job.
import { useEffect, useMemo, useState } from 'react';
import type { Invoke } from '../api/commandClient';
import { Select } from '../components/Select';
import { adjustRecipePart, isImprovedModel, type PartPatch, partCornerRadius, REFINE_MESSAGES, refinedContext, refinedModelName } from '../model3d-engine/refine';
import { normalizeRecipe, type Point2, type Recipe } from '../model3d-engine/recipe';
import { checkModel3dCamera, type Model3dCamera } from '../model3d/camera';
import type { Model3dAssetRecord } from '../model3d/jobs';
import type { Model3dEngine } from '../model3d/engine';
import { plainError } from './errors';

type Asset = Pick<Model3dAssetRecord, 'id' | 'name' | 'localPath' | 'recipePath'> & Partial<Model3dAssetRecord>;
type Context = Record<string, unknown> | null | undefined;

export interface RefineServices {
  invoke: Invoke;
  loadEngine(): Promise<Model3dEngine>;
}

export interface RefinedModel {
  asset: Model3dAssetRecord;
  context: ReturnType<typeof refinedContext>;
  vertices: number;
  limited: boolean;
}

function countVertices(scene: { traverse(fn: (o: unknown) => void): void }): number {
  let n = 0;
  scene.traverse((o) => {
    const position = (o as { isMesh?: boolean; geometry?: { getAttribute(name: string): { count: number } | undefined } }).isMesh
      ? (o as { geometry: { getAttribute(name: string): { count: number } | undefined } }).geometry.getAttribute('position')
      : undefined;
    if (position) n += position.count;
  });
  return n;
}

export async function saveRefinedModel3d(
  asset: Asset,
  options: { quality: 'standard' | 'fine'; recipe?: Recipe; repairNormals?: boolean },
  record: Model3dCamera,
  context: Context,
  services: RefineServices,
): Promise<RefinedModel> {
  if (options.quality !== 'standard' && options.quality !== 'fine') throw new Error(REFINE_MESSAGES.badQuality);
  checkModel3dCamera(record);
  let recipe: Recipe | null = options.recipe ? normalizeRecipe(options.recipe) : null;
  if (!recipe && asset.recipePath) {
    const text = (await services.invoke('read_model3d_recipe', { path: asset.recipePath })) as string;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new Error(REFINE_MESSAGES.badSavedRecipe);
    }
    recipe = normalizeRecipe(parsed);
  }
  if (!recipe && !options.repairNormals) throw new Error(REFINE_MESSAGES.noRecipe);
  const engine = await services.loadEngine();
  let scene: unknown;
  if (recipe) {
    scene = engine.buildRecipeScene(recipe, { quality: options.quality });
  } else {
    const base64 = (await services.invoke('read_model3d_asset', { path: asset.localPath })) as string;
    scene = await engine.loadModelGlb(engine.fromBase64(base64));
  }
  try {
    if (!recipe) engine.repairSmoothNormals(scene as never, 55);
    const vertices = countVertices(scene as never);
    const ending = recipe ? (options.quality === 'fine' ? '精细' : '标准') : '平滑';
    const made = refinedContext(context, asset.id, options.quality, !recipe);
    const glb = await engine.exportModelGlb(scene as never);
    const saved = (await services.invoke('save_model3d_asset', {
      name: refinedModelName(asset.name, ending),
      glbBase64: engine.toBase64(glb),
      recipe: recipe ? JSON.stringify(recipe) : undefined,
      context: made,
      camera: structuredClone(record),
    })) as Model3dAssetRecord;
    const limited = (scene as { userData?: { limited?: unknown } }).userData?.limited === true;
    return { asset: saved, context: made, vertices, limited };
  } finally {
    engine.disposeModel(scene as never);
  }
}

export interface QualityPanelProps {
  asset: Asset;
  camera: Model3dCamera | null;
  context: Context;
  disabled: boolean;
  services: RefineServices;
  onBusy(busy: boolean): void;
  onMessage(text: string): void;
  onReplace(asset: Model3dAssetRecord, record: Model3dCamera, context: Context): void;
}

export function Model3dQualityPanel(props: QualityPanelProps) {
  const { asset, services } = props;
  const [loaded, setLoaded] = useState<Recipe | null>(null);
  const [edited, setEdited] = useState<Recipe | null>(null);
  const [partId, setPartId] = useState('');
  const [radius, setRadius] = useState('');
  const [error, setError] = useState('');
  const [ready, setReady] = useState(false);
  const [running, setRunning] = useState(false);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setEdited(null);
    setError('');
    setReady(false);
    if (!asset.recipePath) {
      setReady(true);
      return;
    }
    (async () => {
      const text = (await services.invoke('read_model3d_recipe', { path: asset.recipePath })) as string;
      const recipe = normalizeRecipe(JSON.parse(text));
      if (!live) return;
      setLoaded(recipe);
      setEdited(recipe);
      setPartId(recipe.parts[0]?.id ?? '');
      setRadius(String(partCornerRadius(recipe, recipe.parts[0]?.id ?? '')));
    })()
      .catch((e: unknown) => live && setError(plainError(e)))
      .finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, [asset.id, asset.recipePath, services]);

  const improved = isImprovedModel(Boolean(loaded), props.context as Record<string, unknown> | null);
  const part = edited?.parts.find((p) => p.id === partId);
  const takesRadius = part && ['box', 'roundedBox', 'extrude'].includes(part.geometry.type);
  const partRadius = edited && part ? partCornerRadius(edited, part.id) : 0;
  const dirty = JSON.stringify(edited) !== JSON.stringify(loaded) || (takesRadius === true && radius !== String(partRadius));
  const blocked = props.disabled || running || !ready || !props.camera;

  const act = async (work: () => Promise<string>) => {
    if (blocked) return;
    setRunning(true);
    props.onBusy(true);
    setError('');
    try {
      props.onMessage(await work());
    } catch (e) {
      setError(plainError(e));
    } finally {
      setRunning(false);
      props.onBusy(false);
    }
  };
  const saved = (label: string, result: RefinedModel) => {
    props.onReplace(result.asset, props.camera!, result.context);
    return `${label}已另存 · ${result.vertices.toLocaleString('zh-CN')} 顶点${result.limited ? '；已达到安全复杂度上限。' : '。'}`;
  };

  const edit = (patch: PartPatch) => {
    if (!edited || !part) return;
    try {
      setEdited(adjustRecipePart(edited, part.id, patch));
      setError('');
    } catch (e) {
      setError(plainError(e));
    }
  };

  const wholeModel = () =>
    act(async () =>
      loaded
        ? saved('整模型提升', await saveRefinedModel3d(asset, { quality: 'fine', recipe: loaded }, props.camera!, props.context, services))
        : saved('平滑修复', await saveRefinedModel3d(asset, { quality: 'fine', repairNormals: true }, props.camera!, props.context, services)),
    );

  const localSave = () =>
    act(async () => {
      let recipe = edited!;
      if (takesRadius) {
        if (radius.trim() === '') throw new Error('请输入圆角半径，0表示恢复直角。');
        const value = Number(radius);
        if (value !== partRadius) recipe = adjustRecipePart(recipe, part!.id, { radius: value });
      }
      return saved('局部调整', await saveRefinedModel3d(asset, { quality: 'fine', recipe }, props.camera!, props.context, services));
    });

  const restore = () =>
    act(async () => {
      const source = (await services.invoke('get_model3d_asset', { id: (props.context as { sourceAssetId: string }).sourceAssetId })) as Model3dAssetRecord;
      props.onReplace(source, props.camera!, source.context ?? null);
      return '已恢复原模型，当前构图保留。';
    });

  const profile = part && (part.geometry.type === 'lathe' || part.geometry.type === 'extrude') ? part.geometry : null;
  const sharp = useMemo(() => new Set(profile?.profile?.sharpIndices ?? []), [profile]);
  const toggle = (i: number) => {
    const next = new Set(sharp);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    edit({ sharpIndices: [...next].sort((a, b) => a - b) });
  };

  return (
    <section className="model3d-quality" aria-label="模型质量">
      <h3>
        模型质量<span className="model3d-note">{improved ? '已提升' : '原始模型'}</span>
      </h3>
      <button type="button" className="button secondary" disabled={blocked || improved || (Boolean(asset.recipePath) && !loaded && !error)} onClick={() => void wholeModel()}>
        {loaded || asset.recipePath ? '一键提升整模型' : '修复整模型平滑'}
      </button>
      <p className="model3d-note">{loaded || asset.recipePath ? '本地提升全部部件，原模型保留。' : '本地修复平滑，无法补出缺失曲面。'}</p>
      {(props.context as { sourceAssetId?: string } | null)?.sourceAssetId ? (
        <button type="button" className="button ghost" disabled={blocked} onClick={() => void restore()}>
          恢复原模型
        </button>
      ) : null}
      {edited ? (
        <details className="model3d-local">
          <summary>局部调整</summary>
          <p className="model3d-note">仅需改变形状时使用；调整后另存新模型。</p>
          <label className="model3d-field">
            <span>部件</span>
            <Select
              aria-label="加工部件"
              value={partId}
              disabled={blocked}
              onChange={(e) => {
                setPartId(e.target.value);
                setRadius(String(partCornerRadius(edited, e.target.value)));
                setError('');
              }}
            >
              {edited.parts.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </Select>
          </label>
          {profile ? (
            <>
              <label className="model3d-check">
                <input type="checkbox" checked={profile.profile?.mode === 'smooth'} disabled={blocked} onChange={(e) => edit({ smooth: e.target.checked })} />
                柔化所选部件轮廓
              </label>
              <ProfilePointPicker points={profile.points} closed={profile.type === 'extrude'} kept={sharp} onToggle={toggle} />
              <div className="model3d-sharp-list">
                {profile.points.map((p, i) => (
                  <label key={i} className="model3d-check" title={`轮廓点 ${i + 1} (${p[0]}, ${p[1]})`}>
                    <input type="checkbox" checked={sharp.has(i)} disabled={blocked} onChange={() => toggle(i)} />
                    保留轮廓点{i + 1}折角
                  </label>
                ))}
              </div>
              <p className="model3d-note">深色点保留折角，可保留口沿与接缝。</p>
            </>
          ) : null}
          {takesRadius ? (
            <label className="model3d-field">
              <span>{part!.geometry.type === 'extrude' ? '倒角半径' : '圆角半径'}</span>
              <input
                type="number"
                min={0}
                value={radius}
                disabled={blocked}
                onChange={(e) => {
                  setRadius(e.target.value);
                  const value = Number(e.target.value);
                  if (e.target.value.trim() !== '' && Number.isFinite(value) && value !== partRadius) edit({ radius: value });
                }}
              />
              <span className="model3d-note">0恢复直角，单位与模型一致</span>
            </label>
          ) : null}
          <div className="model3d-toolbar">
            <button type="button" className="button secondary" disabled={blocked || !dirty} onClick={() => void localSave()}>
              保存局部调整
            </button>
            {dirty ? (
              <button
                type="button"
                className="button ghost"
                disabled={blocked}
                onClick={() => {
                  setEdited(loaded);
                  if (loaded && part) setRadius(String(partCornerRadius(loaded, part.id)));
                }}
              >
                撤回未保存调整
              </button>
            ) : null}
          </div>
        </details>
      ) : null}
      {error ? (
        <p className="model3d-library-error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}

export function ProfilePointPicker({ points, closed, kept, onToggle }: { points: Point2[]; closed: boolean; kept: ReadonlySet<number>; onToggle(i: number): void }) {
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  const scale = Math.min(240 / Math.max(Math.max(...xs) - Math.min(...xs), 0.000001), 150 / Math.max(Math.max(...ys) - Math.min(...ys), 0.000001));
  const mx = (Math.max(...xs) + Math.min(...xs)) / 2;
  const my = (Math.max(...ys) + Math.min(...ys)) / 2;
  const at = ([x, y]: Point2) => [150 + (x - mx) * scale, 95 - (y - my) * scale] as const;
  const d = points.map((p, i) => `${i ? 'L' : 'M'}${at(p)[0].toFixed(2)} ${at(p)[1].toFixed(2)}`).join(' ') + (closed ? ' Z' : '');
  return (
    <svg className="model3d-profile" width={300} height={190} viewBox="0 0 300 190" role="img" aria-label="部件轮廓与保留折角">
      <path d={d} fill={closed ? '#e6e8ea' : 'none'} stroke="#5c5c5c" strokeWidth={1.5} />
      {points.map((p, i) => {
        const [x, y] = at(p);
        const on = kept.has(i);
        return (
          <g
            key={i}
            role="button"
            tabIndex={0}
            aria-label={`轮廓图点${i + 1}，${on ? '保留折角' : '未保留折角'}`}
            onClick={() => onToggle(i)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                onToggle(i);
              }
            }}
          >
            <title>{`点${i + 1} (${p[0]}, ${p[1]})，点击切换保留折角`}</title>
            <circle cx={x} cy={y} r={8} fill={on ? '#1f1f1f' : '#fff'} stroke="#1f1f1f" />
            <text x={x} y={y + 3.5} textAnchor="middle" fontSize={9} fill={on ? '#fff' : '#1f1f1f'}>
              {i + 1}
            </text>
          </g>
        );
      })}
    </svg>
  );
}
