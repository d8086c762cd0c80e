// The canvas's keys and clipboard events: hand mode, box selection, find,
// undo and redo, deletion, Escape for drags and connections, copy and paste.

import { useEffect, type RefObject } from 'react';
import type { useStoreApi } from '@xyflow/react';
import type { CatalogModel } from '../../components/catalog';
import { removeEdgesKeepingFrames } from '../editor/connections';
import { isEditableTarget } from './canvasPageLogic';
import type { CanvasHistory, EditEdges } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface CanvasKeyboardInputs {
  active: boolean;
  focused: boolean;
  wrapper: RefObject<HTMLDivElement | null>;
  store: ReturnType<typeof useStoreApi>;
  runner: CanvasRunnerPort;
  history: CanvasHistory;
  videoModels: CatalogModel[];
  editEdges: EditEdges;
  deleteNodes(ids: ReadonlySet<string>): void;
  undoRedo(direction: 'undo' | 'redo'): void;
  copySelection(e: ClipboardEvent): void;
  holdsCopiedNodes(text: string): boolean;
  pasteCopied(inPlace: boolean): boolean;
  pasteMedia(): Promise<void>;
  /** Set while a connection is drawn and Escape cancels it: its end event is then ignored. */
  connectionCancelled: RefObject<boolean>;
  dragging: RefObject<boolean>;
  dragCancelled: RefObject<boolean>;
  setBoxSelect(on: boolean): void;
  setHandMode(on: boolean): void;
  setConnectingFrom(id: string | null): void;
  openFind(): void;
}

export function useCanvasKeyboard(p: CanvasKeyboardInputs): void {
  const {
    active, focused, wrapper, store, runner, history, videoModels, editEdges, deleteNodes, undoRedo, copySelection, holdsCopiedNodes, pasteCopied, pasteMedia,
    connectionCancelled, dragging, dragCancelled, setBoxSelect, setHandMode, setConnectingFrom, openFind,
  } = p;
  useEffect(() => {
    if (!active) return;
    const doc = wrapper.current?.ownerDocument ?? document;
    const onKeyDown = (e: KeyboardEvent) => {
      setBoxSelect(e.ctrlKey || e.metaKey);
      if (e.isComposing) return;
      const target = e.target as Element | null;
      if (isEditableTarget(target) || isEditableTarget(doc.activeElement)) return;
      if (e.key === 'Escape') {
        if (store.getState().connection.inProgress) {
          connectionCancelled.current = true;
          store.getState().cancelConnection();
          setConnectingFrom(null);
        }
        if (dragging.current) {
          dragCancelled.current = true;
          history.cancelDrag();
        }
        return;
      }
      if (!focused) return;
      if (doc.querySelector('[role="dialog"], .proofing-viewer, .canvas-settings-overlay')) return;
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === ' ' && !mod && !e.altKey && !(target instanceof HTMLButtonElement)) {
        setHandMode(true);
        e.preventDefault();
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        openFind();
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'z') {
        e.preventDefault();
        undoRedo(e.shiftKey ? 'redo' : 'undo');
        return;
      }
      if (mod && !e.altKey && e.key.toLowerCase() === 'y') {
        e.preventDefault();
        undoRedo('redo');
        return;
      }
      if (e.key === 'Delete' || e.key === 'Backspace') {
        const chosen = runner.nodes.filter((n) => n.selected).map((n) => n.id);
        if (chosen.length > 0) {
          e.preventDefault();
          deleteNodes(new Set(chosen));
        } else {
          const chosenEdges = runner.edges.filter((x) => x.selected).map((x) => x.id);
          if (chosenEdges.length > 0) editEdges((es) => removeEdgesKeepingFrames(runner.nodes, es, chosenEdges, videoModels));
        }
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      setBoxSelect(e.ctrlKey || e.metaKey);
      if (e.key === ' ') setHandMode(false);
    };
    const onBlur = () => {
      setBoxSelect(false);
      setHandMode(false);
      if (dragging.current) {
        dragCancelled.current = true;
        history.cancelDrag();
      }
    };
    const onCopy = (e: ClipboardEvent) => {
      if (!focused || isEditableTarget(doc.activeElement)) return;
      copySelection(e);
    };
    const onPaste = (e: ClipboardEvent) => {
      if (!focused || isEditableTarget(doc.activeElement)) return;
      const text = e.clipboardData?.getData('text/plain') ?? '';
      if (holdsCopiedNodes(text)) {
        e.preventDefault();
        pasteCopied(false);
        return;
      }
      e.preventDefault();
      void pasteMedia();
    };
    doc.addEventListener('keydown', onKeyDown);
    doc.addEventListener('keyup', onKeyUp);
    doc.addEventListener('copy', onCopy);
    doc.addEventListener('paste', onPaste);
    window.addEventListener('blur', onBlur);
    return () => {
      doc.removeEventListener('keydown', onKeyDown);
      doc.removeEventListener('keyup', onKeyUp);
      doc.removeEventListener('copy', onCopy);
      doc.removeEventListener('paste', onPaste);
      window.removeEventListener('blur', onBlur);
    };
    // the refs and React's setters never change
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, focused, history, runner, deleteNodes, editEdges, videoModels, undoRedo, copySelection, holdsCopiedNodes, pasteCopied, pasteMedia, store]);
}
