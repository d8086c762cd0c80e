// Each case beside its reference in the same run: the plain JSON round trip
// of the same document, or a deep copy of the nodes a history step records.
import { bench, describe } from 'vitest';
import { buildWorkspaceDocument, readWorkspaceDocument } from '../app/workspace/document';
import { loadCanvasDocument, serializeCanvasDocument } from '../canvas/document';
import { CanvasEditHistory } from '../canvas/editHistory';
import type { CanvasNode } from '../canvas/nodes';
import { canvasFixture, movedNodes, workspaceFixture } from './fixtures';

const canvasText = JSON.stringify(canvasFixture());
describe('a 1,000-node canvas: load + serialise', () => {
  bench('loadCanvasDocument + serializeCanvasDocument + JSON', () => {
    JSON.stringify(serializeCanvasDocument(loadCanvasDocument(JSON.parse(canvasText))));
  });
  bench('reference: JSON.parse + JSON.stringify', () => {
    JSON.stringify(JSON.parse(canvasText));
  });
});

const workspaceText = JSON.stringify(workspaceFixture());
const held = readWorkspaceDocument(JSON.parse(workspaceText), { readCanvas: loadCanvasDocument });
describe('a workspace with 5,000 history records: build the document', () => {
  bench('buildWorkspaceDocument + JSON.stringify', () => {
    JSON.stringify(buildWorkspaceDocument(held));
  });
  bench('reference: JSON.parse + JSON.stringify', () => {
    JSON.stringify(JSON.parse(workspaceText));
  });
});

const nodes = loadCanvasDocument(JSON.parse(canvasText)).nodes;
const moved = movedNodes(nodes, 200, 40);
describe('recording a 200-node move on a 1,000-node canvas', () => {
  bench('CanvasEditHistory: record and commit one step', () => {
    let current: CanvasNode[] = nodes;
    const history = new CanvasEditHistory({
      getNodes: () => current,
      getEdges: () => [],
      setNodes: (next) => (current = next),
      setEdges: () => undefined,
      schedule: () => undefined,
    });
    history.onNodesChange(moved);
    history.readToken();
  });
  bench('reference: JSON deep copy of the 200 moved nodes', () => {
    JSON.parse(JSON.stringify(moved.slice(0, 200)));
  });
});
