import { describe, expect, it } from 'vitest';
import { ModifierClick, toggleTargetNode } from './modifierClick';

function node(id: string, inner: string): HTMLElement {
  const el = document.createElement('div');
  el.className = 'react-flow__node';
  el.setAttribute('data-id', id);
  el.innerHTML = inner;
  document.body.append(el);
  return el;
}

const press = (target: Element, x: number, y: number, ctrl = true) => ({ ctrlKey: ctrl, metaKey: false, clientX: x, clientY: y, target });

describe('toggleTargetNode', () => {
  const n = node('n1', '<div class="head"><span>标题</span></div><textarea></textarea><button class="run">运行</button>'
    + '<button class="canvas-node__preview"><img alt="预览"></button><div class="react-flow__handle"></div><div contenteditable="true"><b>x</b></div>');
  it.each([
    ['the node body', '.head span', 'n1'],
    ['the node preview (a button, but part of the node)', '.canvas-node__preview img', 'n1'],
    ['a text area', 'textarea', null],
    ['a button of the node', 'button.run', null],
    ['a connection handle', '.react-flow__handle', null],
    ['an editable element', '[contenteditable] b', null],
  ])('%s', (_label, selector, expected) => {
    expect(toggleTargetNode(n.querySelector(selector))).toBe(expected);
  });
  it('outside any node', () => {
    expect(toggleTargetNode(document.body)).toBeNull();
  });
});

describe('ModifierClick', () => {
  const a = node('a', '<div class="head">A</div><button class="run">运行</button>');
  const b = node('b', '<div class="head">B</div>');
  const head = a.querySelector('.head')!;

  it.each([
    ['no travel', 0, 0, 'a'],
    ['3 px exactly', 3, 0, 'a'],
    ['just under 3 px diagonally', 2, 2, 'a'],
    ['more than 3 px (a drag)', 3, 1, null],
    ['a long drag', 40, 25, null],
  ])('Ctrl with %s', (_label, dx, dy, expected) => {
    const click = new ModifierClick();
    click.down(press(head, 100, 100));
    expect(click.holding).toBe(true);
    expect(click.up(press(head, 100 + dx, 100 + dy))).toBe(expected);
    click.end();
    expect(click.holding).toBe(false);
  });

  it('holds React Flow back but toggles nothing for a press on a control, or a release on another node', () => {
    const click = new ModifierClick();
    click.down(press(a.querySelector('button')!, 10, 10));
    expect(click.holding).toBe(true);
    expect(click.up(press(a.querySelector('button')!, 10, 10))).toBeNull();
    click.down(press(head, 10, 10));
    expect(click.up(press(b.querySelector('.head')!, 11, 10))).toBeNull();
  });

  it('leaves presses without the modifier to React Flow', () => {
    const click = new ModifierClick();
    click.down(press(head, 10, 10, false));
    expect(click.holding).toBe(false);
    expect(click.up(press(head, 10, 10, false))).toBeNull();
  });
});
