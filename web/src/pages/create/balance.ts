/** Whether a known balance covers `count` images at `price`; an unknown balance does not block. */
export function balanceCovers(balance: number | null | undefined, price: number, count: number): boolean {
  return balance === null || balance === undefined || !(price > 0) || balance >= price * count;
}
