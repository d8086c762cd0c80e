import { useEffect, useState } from 'react';
import { Button, EmptyState } from '../../components/Button';
import { ProofingViewer } from '../../components/proofing/ProofingViewer';
import { Select } from '../../components/Select';
import type { StandardsEditor } from './editor';
import { imagesByRole, MAX_ENABLED_IMAGES, ROLE_LABELS, type ImageRole, type StandardImage, type StandardRecord } from './records';

const ROLE_ORDER: readonly ImageRole[] = ['subject', 'style', 'composition', 'negative'];

export function StandardImagesPanel({
  editor,
  standard,
  disabled,
  adding,
  toAssetUrl,
}: {
  editor: StandardsEditor;
  standard: StandardRecord;
  disabled: boolean;
  adding: boolean;
  toAssetUrl(path: string): string;
}) {
  const [open, setOpen] = useState<string | null>(null);
  const [viewer, setViewer] = useState<number | null>(null);
  const groups = imagesByRole(standard.images);
  const ordered = ROLE_ORDER.flatMap((role) => groups[role]);
  const enabled = standard.images.filter((i) => i.enabled).length;
  const label = (image: StandardImage) => image.title || ROLE_LABELS[image.role];
  return (
    <div className="standard-images">
      <div className="standard-images-head">
        <span>{`已启用 ${enabled} / ${MAX_ENABLED_IMAGES} 张参考图`}</span>
        <Button kind="secondary" icon="image" disabled={disabled || adding} onClick={() => void editor.addImages()}>
          {adding ? '导入中…' : '添加图片'}
        </Button>
      </div>
      {standard.images.length === 0 ? (
        <EmptyState
          icon="image"
          title="用参考图补充规范"
          text={
            <>
              添加图片后，可以指定主体、风格、构图或反例，并填写需要保留的特征。
              <br />
              启用的图片会随这套规范一起用于帮写。
            </>
          }
        />
      ) : (
        ROLE_ORDER.filter((role) => groups[role].length > 0).map((role) => (
          <section key={role} className="standard-image-group" aria-label={ROLE_LABELS[role]}>
            <h3>
              {ROLE_LABELS[role]} <span className="standard-image-count">{groups[role].length}</span>
            </h3>
            <ul className="standard-image-cards">
              {groups[role].map((image, index) => (
                <li key={image.id} className={`standard-image-card${image.enabled ? '' : ' is-disabled'}`}>
                  <button type="button" className="standard-image-thumb" aria-label={`查看 ${label(image)}`} onClick={() => setViewer(ordered.indexOf(image))}>
                    <img src={toAssetUrl(image.thumbnail || image.localPath)} alt="" loading="lazy" />
                  </button>
                  <span className="standard-image-title">{label(image)}</span>
                  <label className="standard-image-enabled">
                    <input type="checkbox" checked={image.enabled} disabled={disabled} onChange={(e) => editor.setImageEnabled(image.id, e.target.checked)} />
                    启用
                  </label>
                  <button type="button" className="button ghost" aria-expanded={open === image.id} onClick={() => setOpen(open === image.id ? null : image.id)}>
                    {open === image.id ? '收起设置' : '编辑图片规范'}
                  </button>
                  {open === image.id ? (
                    <div className="standard-image-settings">
                      <label className="field">
                        标题
                        <DraftField value={image.title} disabled={disabled} onChange={(v) => editor.setImageField(image.id, 'title', v)} />
                      </label>
                      <label className="field">
                        备注
                        <DraftField value={image.note} disabled={disabled} multiline onChange={(v) => editor.setImageField(image.id, 'note', v)} />
                      </label>
                      <label className="field">
                        角色
                        <Select aria-label="角色" value={image.role} disabled={disabled} onChange={(e) => editor.setImageField(image.id, 'role', e.target.value)}>
                          {ROLE_ORDER.map((r) => (
                            <option key={r} value={r}>
                              {ROLE_LABELS[r]}
                            </option>
                          ))}
                        </Select>
                      </label>
                      <div className="standard-image-actions">
                        <Button
                          kind="ghost"
                          disabled={disabled || index === 0}
                          title={index === 0 ? '已经是当前角色的第一张' : undefined}
                          onClick={() => editor.moveImage(image.id, 'up')}
                        >
                          上移
                        </Button>
                        <Button
                          kind="ghost"
                          disabled={disabled || index === groups[role].length - 1}
                          title={index === groups[role].length - 1 ? '已经是当前角色的最后一张' : undefined}
                          onClick={() => editor.moveImage(image.id, 'down')}
                        >
                          下移
                        </Button>
                        <Button kind="ghost" disabled={disabled} onClick={() => editor.removeImage(image.id)}>
                          删除
                        </Button>
                      </div>
                    </div>
                  ) : null}
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
      {viewer !== null && ordered.length > 0 ? (
        <ProofingViewer
          sources={ordered.map((image) => ({
            id: image.id,
            src: toAssetUrl(image.localPath),
            fallbackSrc: image.thumbnail ? toAssetUrl(image.thumbnail) : undefined,
            label: label(image),
          }))}
          initialIndex={Math.max(0, viewer)}
          onClose={() => setViewer(null)}
        />
      ) : null}
    </div>
  );
}

/** A text field that keeps what is typed while the record stores its trimmed form. */
function DraftField({ value, disabled, multiline, onChange }: { value: string; disabled: boolean; multiline?: boolean; onChange(value: string): void }) {
  const [text, setText] = useState(value);
  useEffect(() => {
    if (text.trim() !== value) setText(value);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);
  const change = (next: string) => {
    setText(next);
    onChange(next);
  };
  return multiline ? (
    <textarea rows={2} value={text} disabled={disabled} onChange={(e) => change(e.target.value)} />
  ) : (
    <input value={text} disabled={disabled} onChange={(e) => change(e.target.value)} />
  );
}
