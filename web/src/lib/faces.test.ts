// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { loadInterfaceFaces, type LoadableFace } from './faces';

function face(family: string, weight: string, name: string, loads: string[], fails = false): LoadableFace {
  return {
    family,
    weight,
    load: () => {
      loads.push(name);
      return fails ? Promise.reject(new Error('network')) : Promise.resolve();
    },
  };
}

describe('loadInterfaceFaces', () => {
  it("asks for the last face of each weight of the family only, whether or not its name is quoted", () => {
    const loads: string[] = [];
    const faces = [
      face('Lumidra Sans', '400', 'demilight-1', loads),
      face('Lumidra Sans', '400', 'demilight-ui', loads),
      face('"Lumidra Sans"', '600', 'medium-1', loads),
      face('"Lumidra Sans"', '600', 'medium-ui', loads),
      face("'Lumidra Sans'", '800', 'black-ui', loads),
      face('Other Sans', '400', 'other-ui', loads),
      face('Lumidra Sans Mono', '400', 'mono-ui', loads),
    ];
    expect(loadInterfaceFaces(faces, 'Lumidra Sans')).toBe(3);
    expect(loads.sort()).toEqual(['black-ui', 'demilight-ui', 'medium-ui']);
  });

  it('leaves a face that fails to load without an unhandled rejection, and asks for none of an absent family', async () => {
    const loads: string[] = [];
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    process.on('unhandledRejection', onUnhandled);
    try {
      expect(loadInterfaceFaces([face('Lumidra Sans', '500', 'regular-ui', loads, true)], 'Lumidra Sans')).toBe(1);
      expect(loadInterfaceFaces([face('Other Sans', '500', 'other-ui', loads)], 'Lumidra Sans')).toBe(0);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(loads).toEqual(['regular-ui']);
      expect(unhandled).toEqual([]);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });
});
